"""The diagnostics page under test: the bridge that stands in for the router's
web server, and what the page tests share."""
