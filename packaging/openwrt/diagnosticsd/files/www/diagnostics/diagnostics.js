// The diagnostics page: logs in through the router's session service, starts
// ping and traceroute runs on diagnosticsd and draws each probe and hop as the
// daemon announces it on the notification stream.
//
// Every run has a card of its own, keyed by the run. A card is finished by
// whichever comes first of: the run's result set on the stream, the call's
// own answer (a ping's call is answered when its run ends), or asking the
// daemon again (a trace's result is sent again on request). A stream that
// drops while a run goes on therefore never leaves its card waiting forever.
"use strict";

(function () {
  const ANONYMOUS = "00000000000000000000000000000000";
  const OBJECT = "diagnosticsd";
  const CALL_LIMIT_MS = 30000;       // the page stops waiting for a call's answer
  const LIVE_WAIT_MS = 10000;        // a run starts only with the stream in place
  const PING_PAUSE_US = 1000000;     // one probe a second, as the ping tool does
  const PING_WAIT_S = 3;             // the daemon's wait for each reply
  // A ping's result set goes out just before its call is answered, but on
  // another connection: it may arrive a little after the answer.
  const SET_GRACE_MS = 3000;
  // A running ping reports a probe at least every wait + pause; one that has
  // been silent longer since the stream came back has ended unseen.
  const QUIET_MS = (PING_WAIT_S + PING_PAUSE_US / 1e6 + 2) * 1000;
  const QUIET_RESOLVING_MS = 20000;  // before its first probe, the name lookup may take long
  const CARDS_KEPT = 8;              // per panel; runs still going are never dropped
  const SESSION_KEY = "diagnostics.session";
  const GROUP = "diagnosticsd";      // the packaged access group, named to the user

  const STATUS_WORDS = {
    1: "invalid command", 2: "invalid argument", 3: "method not found", 4: "not found",
    5: "no data", 6: "permission denied", 7: "timed out", 8: "not supported",
    9: "unknown error", 10: "connection failed",
    11: "the router is busy (it runs as many pings as it can at once)",
    12: "message parse error", 13: "system error",
  };

  // ICMP (RFC 792, 1812) and ICMPv6 (RFC 4443) messages in words.
  const ICMP4 = {
    0: ["echo reply"],
    3: ["destination unreachable", {
      0: "network unreachable", 1: "host unreachable", 2: "protocol unreachable", 3: "port unreachable",
      4: "fragmentation needed", 5: "source route failed", 6: "destination network unknown",
      7: "destination host unknown", 8: "source host isolated", 9: "network administratively prohibited",
      10: "host administratively prohibited", 11: "network unreachable for this service",
      12: "host unreachable for this service", 13: "communication administratively prohibited",
      14: "host precedence violation", 15: "precedence cutoff in effect" }],
    4: ["source quench"],
    5: ["redirect", { 0: "redirect for the network", 1: "redirect for the host",
      2: "redirect for the service and network", 3: "redirect for the service and host" }],
    11: ["time exceeded", { 0: "time exceeded in transit", 1: "fragment reassembly time exceeded" }],
    12: ["parameter problem", { 0: "parameter problem", 1: "required option missing", 2: "bad length" }],
  };
  const ICMP6 = {
    1: ["destination unreachable", {
      0: "no route to destination", 1: "administratively prohibited", 2: "beyond scope of source address",
      3: "address unreachable", 4: "port unreachable", 5: "source address failed policy",
      6: "reject route to destination" }],
    2: ["packet too big"],
    3: ["time exceeded", { 0: "hop limit exceeded in transit", 1: "fragment reassembly time exceeded" }],
    4: ["parameter problem", { 0: "erroneous header field", 1: "unrecognized next header",
      2: "unrecognized IPv6 option" }],
    129: ["echo reply"],
  };

  const $ = (id) => document.getElementById(id);

  const page = {
    sid: null,
    user: "",
    timeoutS: 300,
    lastProof: 0,        // when the session last proved to be alive
    rpcId: 0,
    acls: {},            // the session's ACL as the session service reports it
    streamGen: 0,
    streamAbort: null,
    live: false,
    liveSince: 0,
    everLive: false,
    liveWaiters: [],
    streamProblem: "",   // why the stream is not up, for the sentence that says so
    streamRefused: false, // the router refused this session the stream
    banner: "",          // what the banner on screen is about
  };

  // ---- small helpers ------------------------------------------------------

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  function svg(tag, attrs) {
    const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
    return node;
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const num = (v) => Number(v || 0);

  function ms(us) {
    const v = us / 1000;
    return (v < 10 ? v.toFixed(3) : v < 100 ? v.toFixed(1) : v.toFixed(0)) + " ms";
  }

  // Absolute scales for the time bars, log10 up to 10 s, so that an answer
  // of 4 s is far longer than one of 1 ms whatever else is shown: hop times
  // are whole milliseconds, from 0.1 ms (0) to 10 s (1); probe times are
  // microseconds, from 0.01 ms.
  const HOP_SCALE = { min: 0.1, decades: 5 };
  const PROBE_SCALE = { min: 0.01, decades: 6 };
  function scale(msValue, s) {
    const v = Math.max(s.min, Math.min(msValue, s.min * 10 ** s.decades));
    return Math.max(0.02, Math.log10(v / s.min) / s.decades);
  }
  const HOP_TICKS = [["1 ms", 0.2], ["100 ms", 0.6], ["10 s", 1]];

  function statusWord(code) {
    return STATUS_WORDS[code] || "status " + code;
  }

  function isAddress(host) {
    return /^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.includes(":");
  }

  // {text, title}: the message in words, its numbers for the hover.
  function icmpWords(v6, type, code) {
    const table = v6 ? ICMP6 : ICMP4;
    const entry = table[type];
    const title = (v6 ? "ICMPv6" : "ICMP") + " type " + type + ", code " + code;
    if (!entry) return { text: "ICMP message of an unknown kind", title };
    return { text: (entry[1] && entry[1][code]) || entry[0], title };
  }

  function words(w) {
    return el("span", { text: w.text, title: w.title });
  }

  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many || one + "s");
  }

  function range(a, b) {
    return a === b ? "probe " + a : "probes " + a + "–" + b;
  }

  // ---- the banner: one message, with the cause that clears it ----------------

  function showBanner(text, kind, cause) {
    $("banner-text").textContent = text;
    $("banner").className = "banner" + (kind === "info" ? " info" : "");
    $("banner").hidden = false;
    page.banner = cause || "";
  }

  function clearBanner(cause) {
    if (cause === undefined || page.banner === cause) {
      $("banner").hidden = true;
      page.banner = "";
    }
  }

  // ---- calls ----------------------------------------------------------------

  class CallError extends Error {
    // kind: "network" (no answer at all), "timeout" (no answer in time),
    // "denied" (refused by the session check), "missing" (no such object on
    // the router), "protocol" (any other error)
    constructor(kind, message, code) {
      super(message);
      this.kind = kind;
      this.code = code;
    }
  }

  const ERROR_KINDS = { "-32002": "denied", "-32003": "timeout", "-32000": "missing" };

  async function rpc(method, params, limitMs) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), limitMs || CALL_LIMIT_MS);
    let body;
    try {
      const res = await fetch("/ubus", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: ++page.rpcId, method, params }),
        cache: "no-store",
        credentials: "omit",
        signal: abort.signal,
      });
      body = await res.json();
    } catch (e) {
      if (abort.signal.aborted) throw new CallError("timeout", "no answer in time");
      throw new CallError("network", "the router cannot be reached");
    } finally {
      clearTimeout(timer);
    }
    if (body && body.error) {
      const code = body.error.code;
      throw new CallError(ERROR_KINDS[code] || "protocol", body.error.message || "error " + code, code);
    }
    if (!body || !Array.isArray(body.result)) throw new CallError("protocol", "unexpected answer");
    return { status: body.result[0], data: body.result[1] };
  }

  async function call(object, method, args, limitMs) {
    const r = await rpc("call", [page.sid || ANONYMOUS, object, method, args || {}], limitMs);
    if (page.sid) page.lastProof = Date.now();
    return r;
  }

  function wildcard(pattern, name) {
    const re = String(pattern).replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*");
    return new RegExp("^" + re + "$").test(name);
  }

  function granted(object, method) {
    const ubus = (page.acls && page.acls.ubus) || {};
    return Object.entries(ubus).some(([o, methods]) =>
      wildcard(o, object) && Array.isArray(methods) && methods.some((m) => wildcard(m, method)));
  }

  // The session's ACL, read again from the session service: {acls} when it
  // answered, {ended: true} when the session is gone, {} when it cannot tell.
  // A refusal looks the same for an ended session and an account without
  // the grant to ask; the session's idle time then decides.
  async function readAcls() {
    try {
      const r = await call("session", "access", {});
      if (r.status === 0 && r.data && typeof r.data === "object") return { acls: r.data };
    } catch (e) {
      if (e.kind !== "denied") return {};
      if (granted("session", "access")) return { ended: true };
      if (Date.now() - page.lastProof >= page.timeoutS * 1000) return { ended: true };
    }
    return {};
  }

  // A call or the stream was refused although the page thought it allowed:
  // the session has ended, or the account's grants have changed.
  async function refused() {
    if (!page.sid) return;
    const now = await readAcls();
    if (now.ended) return endSession("Your session has expired. Please log in again.");
    if (now.acls) setAcls(now.acls);
    else setAcls({});    // it cannot even ask: nothing is known to be allowed
  }

  // ---- login and the grants it brings ----------------------------------------

  async function login(ev) {
    ev.preventDefault();
    const user = $("username").value.trim();
    const password = $("password").value;
    const error = $("login-error");
    error.textContent = "";
    if (!user) {
      error.textContent = "Enter a user name.";
      $("username").focus();
      return;
    }
    $("login-submit").disabled = true;
    try {
      const r = await call("session", "login", { username: user, password });
      if (r.status === 6) {
        error.textContent = "Wrong user name or password.";
        $("password").select();
        return;
      }
      if (r.status !== 0 || !r.data || !r.data.ubus_rpc_session) {
        error.textContent = "The router refused the login (" + statusWord(r.status) + ").";
        return;
      }
      startSession(r.data.ubus_rpc_session, user, r.data.timeout, r.data.acls);
      $("password").value = "";
    } catch (e) {
      error.textContent = e.kind === "denied" ? "This router does not accept logins here (access denied)."
        : e.kind === "timeout" ? "The router did not answer in time. Try again."
        : e.kind === "network" ? "The router cannot be reached. Check the connection and try again."
        : "Login failed: " + e.message + ".";
    } finally {
      $("login-submit").disabled = false;
    }
  }

  function keep() {
    try {
      sessionStorage.setItem(SESSION_KEY, JSON.stringify({ sid: page.sid, user: page.user,
        timeoutS: page.timeoutS, acls: page.acls }));
    } catch (e) { /* private mode: the session lasts for this page only */ }
  }

  function startSession(sid, user, timeoutS, acls) {
    page.sid = sid;
    page.user = user;
    page.timeoutS = Number(timeoutS) > 0 ? Number(timeoutS) : 300;
    page.lastProof = Date.now();
    page.streamRefused = false;
    $("user").textContent = user;
    $("login").hidden = true;
    $("tools").hidden = false;
    $("who").hidden = false;
    clearBanner();
    setAcls(acls);
    const first = !$("ping-controls").disabled ? $("ping-host")
      : !$("trace-controls").disabled ? $("trace-host") : $("logout");
    first.focus();
  }

  // What the account may do decides which controls work; the page says so
  // in a sentence instead of letting a run be refused.
  function setAcls(acls) {
    page.acls = acls && typeof acls === "object" ? acls : {};
    keep();
    const follow = granted(OBJECT, ":subscribe") && !page.streamRefused;
    for (const [panel, method, what] of [["ping", "ping", "run ping"], ["trace", "tracert", "run traceroute"]]) {
      const may = granted(OBJECT, method);
      $(panel + "-controls").disabled = !(may && follow);
      const note = $(panel + "-denied");
      note.hidden = may && follow;
      note.textContent = !may
        ? "This account is not allowed to " + what + " on this router. The router's administrator can allow it " +
          "by giving the account the access group “" + GROUP + "”."
        : "This account may " + what + " but not follow the results as they come, so the page cannot show them. " +
          "The router's administrator can allow it by giving the account the access group “" + GROUP + "”.";
    }
    $("live").hidden = !follow;
    if (follow && !page.streamAbort) openStream();
    if (!follow) closeStream();
  }

  function endSession(message) {
    page.sid = null;
    try { sessionStorage.removeItem(SESSION_KEY); } catch (e) { /* nothing kept */ }
    closeStream();
    clearBanner();
    $("tools").hidden = true;
    $("who").hidden = true;
    $("login").hidden = false;
    $("login-error").textContent = message || "";
    $("username").value = page.user || "";
    (page.user ? $("password") : $("username")).focus();
  }

  async function logout() {
    const sid = page.sid;
    endSession("You are logged out.");
    if (!sid) return;
    try {
      await rpc("call", [sid, "session", "destroy", {}], 5000);
    } catch (e) { /* the page forgets the session either way */ }
  }

  // A session kept from before a reload: its grants may have changed since.
  async function resume(kept) {
    startSession(kept.sid, kept.user, kept.timeoutS, kept.acls);
    const now = await readAcls();
    if (now.ended) endSession("Your session has expired. Please log in again.");
    else if (now.acls) setAcls(now.acls);
  }

  // ---- the notification stream ----------------------------------------------

  function setLive(up, text) {
    const was = page.live;
    page.live = up;
    const node = $("live");
    node.className = "live " + (up ? "up" : "down");
    node.textContent = text;
    if (up) {
      page.liveSince = Date.now();
      page.streamProblem = "";
      clearBanner("stream");
      for (const w of page.liveWaiters.splice(0)) w.resolve();
      if (page.everLive && !was) runs.streamBack();
      page.everLive = true;
    } else if (was) {
      runs.streamDown();
    }
  }

  function waitLive(timeoutMs) {
    if (page.live) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const waiter = { resolve: () => { clearTimeout(timer); resolve(); } };
      const timer = setTimeout(() => {
        page.liveWaiters = page.liveWaiters.filter((w) => w !== waiter);
        reject(new Error("live updates are not available"));
      }, timeoutMs);
      page.liveWaiters.push(waiter);
    });
  }

  function closeStream() {
    page.streamGen++;
    if (page.streamAbort) page.streamAbort.abort();
    page.streamAbort = null;
    if (page.live) setLive(false, "Not connected");
    page.everLive = false;
  }

  // The router answers a stream it will not give with HTTP 200 and a JSON
  // body: {"code":-13} refused, {"code":4} no such object on the bus.
  async function openStream() {
    closeStream();
    const gen = page.streamGen;
    let backoff = 1000;
    const retry = async (text, problem) => {
      setLive(false, text);
      page.streamProblem = problem;
      await sleep(backoff);
      backoff = Math.min(backoff * 2, 5000);
    };
    while (page.sid && gen === page.streamGen) {
      const abort = new AbortController();
      page.streamAbort = abort;
      let res;
      try {
        res = await fetch("/ubus/subscribe/" + OBJECT, {
          headers: { Authorization: "Bearer " + page.sid, Accept: "text/event-stream" },
          cache: "no-store",
          credentials: "omit",
          signal: abort.signal,
        });
      } catch (e) {
        if (gen !== page.streamGen) return;
        await retry("Router unreachable, retrying…", "the router cannot be reached");
        continue;
      }
      const type = res.headers.get("Content-Type") || "";
      if (!type.startsWith("text/event-stream")) {
        const err = await res.json().catch(() => null);
        if (gen !== page.streamGen) return;
        const code = err && err.code;
        if (code === -13) {
          page.streamAbort = null;
          page.streamRefused = true;
          setLive(false, "No live updates");
          return refused();
        }
        if (code === 4) {
          await retry("Diagnostics service not running", "the router's diagnostics service is not running");
        } else {
          await retry("Live updates unavailable, retrying…", "the router does not send live results right now");
        }
        continue;
      }
      page.lastProof = Date.now();
      backoff = 1000;
      setLive(true, "Live");
      try {
        await readEvents(res.body, gen);
      } catch (e) { /* dropped: reconnect below */ }
      if (gen !== page.streamGen) return;
      page.streamProblem = "the connection to the router was interrupted";
      setLive(false, "Live updates interrupted, reconnecting…");
      await sleep(500);
    }
  }

  // Server-sent events: blocks of "field: value" lines ended by a blank line.
  async function readEvents(body, gen) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let text = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done || gen !== page.streamGen) return;
      text += decoder.decode(value, { stream: true });
      let end;
      while ((end = text.search(/\r?\n\r?\n/)) >= 0) {
        const block = text.slice(0, end);
        text = text.slice(end).replace(/^\r?\n\r?\n/, "");
        let type = "message";
        const data = [];
        for (const line of block.split(/\r?\n/)) {
          if (line.startsWith(":")) continue;
          const colon = line.indexOf(":");
          const field = colon < 0 ? line : line.slice(0, colon);
          const val = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
          if (field === "event") type = val;
          else if (field === "data") data.push(val);
        }
        if (!data.length) continue;
        let payload;
        try {
          payload = JSON.parse(data.join("\n"));
        } catch (e) {
          continue;
        }
        if (payload && typeof payload === "object") dispatch(type, payload);
      }
    }
  }

  function dispatch(type, data) {
    if (type === "ping.probe") runs.pingProbe(data);
    else if (type === "ping") runs.pingSet(data);
    else if (type === "tracert.hop") runs.traceHop(data);
    else if (type === "tracert") runs.traceSet(data);
  }

  // Runs wait for the stream, so that no probe of theirs is announced unseen.
  async function ensureLive() {
    try {
      await waitLive(LIVE_WAIT_MS);
      return true;
    } catch (e) {
      showBanner("No run was started: " + (page.streamProblem || "live results are not available right now") +
        ". The page keeps trying to connect; try again in a moment.", "error", "stream");
      return false;
    }
  }

  // ---- run cards --------------------------------------------------------------

  let runCount = 0;

  // What every card has: a heading with the host and its address, the run's
  // state in words, a body the kind fills, a sentence, a note and actions.
  class Run {
    constructor(kind, host, ours) {
      this.key = kind + "-" + ++runCount;
      this.kind = kind;
      this.host = host;
      this.ours = ours;
      this.runId = null;         // the run's own id, where the router gives one
      this.phase = "starting";   // starting, running, ended, missed, done, refused
      this.result = null;
      this.callGone = false;     // the call's answer will not come
      this.gap = false;          // the stream dropped since the last news
      this.offline = false;      // the stream dropped at some time during the run
      this.started = Date.now();
      this.news = Date.now();
      this.node = el("details", { class: "run " + kind + "-run", open: "", "data-run": this.key });
      this.titleNode = el("h3", { class: "title" });
      this.stateNode = el("span", { class: "state", "aria-live": "polite" });
      this.elapsedNode = el("span", { class: "elapsed" });
      this.body = el("div", { class: "body" });
      this.sentence = el("p", { class: "sentence" });
      this.note = el("p", { class: "note" });
      this.actions = el("div", { class: "actions" });
      this.node.append(el("summary", {}, this.titleNode, " ", this.stateNode, this.elapsedNode),
        this.body, this.sentence, this.note, this.actions);
      this.heading("");
    }

    get settled() { return this.phase === "done" || this.phase === "refused"; }
    get going() { return this.phase === "starting" || this.phase === "running"; }

    heading(address) {
      const name = (this.kind === "ping" ? "Ping " : "Traceroute ") + this.host;
      this.titleNode.replaceChildren(name);
      if (address) this.titleNode.append(el("span", { class: "addr", text: " (" + address + ")" }));
    }

    setState(phase, text, tone) {
      this.phase = phase;
      this.stateNode.textContent = text;
      this.stateNode.className = "state" + (tone ? " " + tone : "");
      this.node.dataset.phase = phase;
      this.tick();
    }

    tick() {
      const s = Math.round((Date.now() - this.started) / 1000);
      this.elapsedNode.textContent = this.going || this.phase === "ended" ? " · " + s + " s" : "";
    }

    refusedWith(text) {
      this.setState("refused", "Not started: " + text, "bad");
    }

    heard() {
      this.news = Date.now();
      this.gap = false;
    }
  }

  // ---- ping -------------------------------------------------------------------

  class PingRun extends Run {
    constructor(host, ours, count) {
      super("ping", host, ours);
      this.count = count || 0;
      this.probes = new Map();
      this.rows = el("tbody");
      this.table = el("div", { class: "scroll" }, el("table", { class: "probes" },
        el("caption", { class: "sr-only", text: "Probes to " + host }),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col", text: "Seq" }), el("th", { scope: "col", text: "From" }),
          el("th", { scope: "col", text: "Time" }), el("th", { scope: "col", text: "Result" }))),
        this.rows));
      this.summary = el("p", { class: "summary", hidden: "" });
      this.chart = svg("svg", { class: "chart", viewBox: "0 0 300 80", role: "img", preserveAspectRatio: "none" });
      this.chart.setAttribute("aria-label", "Probe times");
      this.chart.setAttribute("hidden", "");
      this.legend = el("p", { class: "legend", hidden: "",
        text: "Bars: time of each answer on a log scale from 0.01 ms to 10 s, a line at each tenfold; a red stub is a probe without an answer." });
      // the sentence that explains the summary comes right after it
      this.body.append(this.table, this.summary, this.sentence, this.chart, this.legend);
      this.table.hidden = true;
      this.setState("starting", ours ? "Starting…" : "Running", "");
      if (!ours) this.note.textContent = "Started by another user or program.";
    }

    get lastSeq() { return Math.max(0, ...this.probes.keys()); }
    get v6() { return this.host.includes(":") || (this.result && this.result.ProtocolVersion === "IPv6"); }

    probe(p) {
      const seq = Number(p.Sequence);
      this.probes.set(seq, p);
      this.heard();
      this.row(seq, p);
      if (this.going) {
        this.setState("running", "Running: probe " + seq + (this.count ? " of " + this.count : ""), "");
      }
      this.address();
      this.draw();
    }

    row(seq, p) {
      let result;
      if (!p) result = el("span", { text: "not received: the page was not connected" });
      else if (p.Status === "Reply") result = "reply";
      else if (p.Status === "NoReply") result = "no answer within " + PING_WAIT_S + " s";
      else if (!p.HostAddress) result = "could not be sent";
      else result = words(icmpWords(this.v6 || String(p.HostAddress).includes(":"), num(p.ICMPType), num(p.ICMPCode)));
      const reply = p && p.Status === "Reply";
      const tr = el("tr", { class: !p ? "probe unseen" : reply ? "probe" : "probe lost", "data-seq": String(seq) },
        el("td", { text: String(seq) }),
        el("td", { text: (p && p.HostAddress) || "—" }),
        el("td", { text: reply ? ms(num(p.ResponseTimeDetailed)) : "—" }),
        el("td", {}, result));
      const old = [...this.rows.rows].find((r) => Number(r.dataset.seq) === seq);
      if (old) old.replaceWith(tr);
      else this.rows.insertBefore(tr, [...this.rows.rows].find((r) => Number(r.dataset.seq) > seq) || null);
      this.table.hidden = false;
    }

    address() {
      const reply = [...this.probes.values()].find((p) => p.Status === "Reply" && p.HostAddress);
      if (isAddress(this.host)) this.heading("");
      else if (reply) this.heading(reply.HostAddress);
      else if (this.result && this.result.DiagnosticsState === "Error_CannotResolveHostName") this.heading("not resolved");
    }

    // The call's answer: the run has ended (0, or 13 when the router could
    // not write its status file), or it never started.
    answered(status) {
      this.callGone = true;
      if (status !== 0 && status !== 13) {
        if (!this.result) this.refusedWith(statusWord(status) + ".");
        return;
      }
      if (status === 13) this.fileNote = "The router could not write its status file for this run.";
      if (this.result) return this.render();
      this.endedAt = Date.now();
      this.setState("ended", "Ended; receiving its result…", "");
      this.tick();
    }

    callFailed(e) {
      this.callGone = true;
      if (e.kind === "timeout") {
        this.note.textContent = "The router stopped waiting for the call; the results keep coming as they happen.";
      } else if (e.kind === "network") {
        this.note.textContent = "The connection to the router was lost during the run.";
      }
    }

    tick() {
      super.tick();
      if (this.phase === "ended") {
        // The set goes out before the answer: once the stream has been up
        // for a moment since both, it is not coming any more.
        const since = Math.max(this.endedAt, page.liveSince);
        if (!page.live || Date.now() - since >= SET_GRACE_MS) this.missed();
      } else if (this.going && this.callGone && this.gap && page.live) {
        const quiet = this.probes.size ? QUIET_MS : QUIET_RESOLVING_MS;
        if (Date.now() - Math.max(this.news, page.liveSince) >= quiet) this.missed();
      }
    }

    streamBack() { /* the call's answer, new probes or the quiet time finish it */ }

    // The end of the run went by while the page was not connected: what was
    // seen stays, and the card says what is missing.
    missed() {
      const seen = [...this.probes.values()];
      const answered = seen.filter((p) => p.Status === "Reply").length;
      // Without a gap in the stream, the router did not send it to this page
      // at all (it sends results only to subscribers it has heard of).
      this.setState("missed", this.offline ? "Result missed while offline" : "Result not received", "warn");
      this.sentence.textContent = (this.offline ? "The run ended while the page was not connected, so the " +
        "router's summary never reached it." : "The run ended, but the router's summary did not arrive.") +
        (seen.length ? " Seen: " + answered + " of " + plural(seen.length, "probe") +
        " answered." : " None of its probes was seen.");
      this.note.textContent = "This router cannot send a ping's result again; start a new ping to measure again.";
    }

    finish(r) {
      this.result = r;
      this.count = num(r.NumberOfRepetitions) || this.count;
      this.heard();
      this.render();
    }

    render() {
      const r = this.result;
      const ok = num(r.SuccessCount), failed = num(r.FailureCount), sent = ok + failed;
      for (let seq = 1; seq <= sent; seq++) if (!this.probes.has(seq)) this.row(seq, null);
      const [text, tone] = this.outcome();
      this.setState("done", text, tone);
      this.address();
      this.note.textContent = this.fileNote || (this.ours ? "" : "Started by another user or program.");
      if (r.DiagnosticsState === "Error_CannotResolveHostName" && !this.probes.size) {
        this.table.hidden = true;
        this.summary.hidden = true;
        this.sentence.textContent = "“" + this.host + "” could not be resolved to an address, so no probe was sent.";
        this.draw();
        return;
      }
      if (sent > 0) {
        const loss = Math.round((100 * failed) / sent);
        let text = ok + " of " + sent + " answered, " + loss + " % loss";
        if (ok > 0) {
          text += ", min/avg/max " + [r.MinimumResponseTimeDetailed, r.AverageResponseTimeDetailed,
            r.MaximumResponseTimeDetailed].map((v) => (num(v) / 1000).toFixed(3)).join("/") + " ms";
        }
        this.summary.textContent = text;
        this.summary.hidden = false;
      }
      this.sentence.textContent = this.explanation();
      this.draw();
    }

    outcome() {
      const r = this.result;
      const ok = num(r.SuccessCount), sent = ok + num(r.FailureCount), asked = num(r.NumberOfRepetitions);
      switch (r.DiagnosticsState) {
        case "Complete":
          if (sent === 0) return ["Failed: no probe was sent", "bad"];
          if (ok === 0) return ["Failed: no probe was answered", "bad"];
          if (ok === sent && sent >= asked) return ["Complete: every probe answered", "ok"];
          if (sent < asked) return ["Stopped at probe " + sent + " of " + asked + ": no answer", "warn"];
          return ["Complete: " + (sent - ok) + " of " + sent + " probes not answered", "warn"];
        case "Error_CannotResolveHostName": return ["Failed: the name could not be resolved", "bad"];
        case "Error_NoRouteToHost": return ["Failed: no route to the host", "bad"];
        case "Error_Internal": return ["Failed: internal error in the router's diagnostics service", "bad"];
        case "Error_Other": return ["Nothing to do: no probes were asked for", "bad"];
        default: return ["Ended: " + String(r.DiagnosticsState || "unknown state"), "bad"];
      }
    }

    // Why fewer probes went out than were asked for: the router's ping
    // stops at the first probe that got no answer.
    explanation() {
      const r = this.result;
      const sent = num(r.SuccessCount) + num(r.FailureCount), asked = num(r.NumberOfRepetitions);
      let text = "";
      if (r.DiagnosticsState === "Complete" && sent < asked) {
        const last = this.probes.get(sent);
        const why = last && last.Status === "Error" && !last.HostAddress ? "probe " + sent + " could not be sent"
          : "probe " + sent + " got no answer within " + PING_WAIT_S + " s";
        text = "Stopped after the first unanswered probe (" + why + "), as the router's ping does: " +
          plural(asked - sent, "probe") + " of the " + asked + " asked for " + (asked - sent === 1 ? "was" : "were") +
          " not sent.";
      }
      const unseen = [];
      for (let seq = 1; seq <= sent; seq++) if (!this.probes.has(seq)) unseen.push(seq);
      if (unseen.length) {
        text += (text ? " " : "") + "The page was not connected while " +
          range(unseen[0], unseen[unseen.length - 1]) + " ran; the summary counts them.";
      }
      return text;
    }

    // One bar per probe on the log scale; a lost probe is a red stub.
    draw() {
      const chart = this.chart;
      chart.replaceChildren();
      const seqs = [...this.probes.keys()].sort((a, b) => a - b);
      this.legend.hidden = !seqs.length;
      if (!seqs.length) return chart.setAttribute("hidden", "");
      chart.removeAttribute("hidden");
      const n = Math.max(this.lastSeq, this.count, 10);
      const w = 300 / n;
      for (let d = 1; d < PROBE_SCALE.decades; d++) {
        const f = d / PROBE_SCALE.decades;
        chart.append(svg("line", { x1: 0, y1: 78 - 76 * f, x2: 300, y2: 78 - 76 * f, class: "tick" }));
      }
      for (const seq of seqs) {
        const p = this.probes.get(seq);
        const reply = p.Status === "Reply";
        const h = reply ? 76 * scale(num(p.ResponseTimeDetailed) / 1000, PROBE_SCALE) : 6;
        const bar = svg("rect", { x: (seq - 1) * w + w * 0.15, y: 78 - h, width: w * 0.7, height: h,
          class: reply ? "reply" : "lost" });
        const title = svg("title");
        title.textContent = "#" + seq + ": " + (reply ? ms(num(p.ResponseTimeDetailed)) : "no reply");
        bar.append(title);
        chart.append(bar);
      }
      chart.append(svg("line", { x1: 0, y1: 78.5, x2: 300, y2: 78.5, class: "axis" }));
    }
  }

  // ---- traceroute -----------------------------------------------------------------

  class TraceRun extends Run {
    constructor(host, ours, timeout) {
      super("trace", host, ours);
      this.timeout = timeout;
      this.hops = new Map();
      this.rows = new Map();
      this.tbody = el("tbody");
      const ticks = el("div", { class: "scale", "aria-hidden": "true" });
      for (const [label, at] of HOP_TICKS) {
        const tick = el("span", { text: label });
        if (at >= 1) tick.style.right = "0";
        else tick.style.left = 100 * at + "%";
        ticks.append(tick);
      }
      this.table = el("div", { class: "scroll" }, el("table", { class: "hops" },
        el("caption", { class: "sr-only", text: "Hops of the trace to " + host }),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col", text: "Hop" }), el("th", { scope: "col", text: "Name" }),
          el("th", { scope: "col", text: "Address" }), el("th", { scope: "col", text: "Times" }),
          el("th", { scope: "col", text: "Answer" }),
          el("th", { scope: "col", class: "barcol", title: "Mean time of the hop's answers, on a log scale from 0.1 ms to 10 s" },
            "Time (log scale)", ticks))),
        this.tbody));
      this.table.hidden = true;
      this.body.append(this.table);
      this.setState("starting", ours ? "Starting…" : "Running", "");
      if (!ours) this.note.textContent = "Started by another user or program.";
    }

    get lastHop() { return Math.max(0, ...this.hops.keys()); }
    get v6() { return this.host.includes(":") || (this.result && this.result.ProtocolVersion === "IPv6"); }

    callAnswered(status) {
      if (status !== 0) return this.refusedWith(statusWord(status) + ".");
      if (this.phase === "starting") this.setState("running", "Running: waiting for the first hop", "");
    }

    hop(h) {
      const n = Number(h.HopNumber);
      this.heard();
      this.hops.set(n, { number: n, name: h.HopHost, address: h.HopHostAddress, code: num(h.ErrorCode),
        times: h.RTTimes });
      if (!this.settled) {
        this.setState("running", "Running: " + plural(this.hops.size, "hop") + " so far", "");
        this.sentence.textContent = "";
        this.actions.replaceChildren();
      }
      this.render();
    }

    finish(r) {
      const fromLive = this.hops.size > 0;
      this.result = r;
      this.heard();
      // The set is the record; hops seen live fill in where it lists none
      // (a trace that reached the hop limit).
      (r.RouteHops || []).forEach((h, i) => {
        this.hops.set(i + 1, { number: i + 1, name: h.Host, address: h.HostAddress, code: num(h.ErrorCode),
          times: h.RTTimes });
      });
      const [text, tone] = this.outcome();
      this.setState("done", text, tone);
      this.actions.replaceChildren();
      this.note.textContent = this.ours ? "" : "Started by another user or program.";
      if (this.ours && !fromLive && this.hops.size && !this.reloading) {
        this.note.textContent = "The router sent the result it kept of its last trace to this host: " +
          "it traces a host anew only after it has traced another one.";
      }
      this.reloading = false;
      if (r.DiagnosticsState === "Error_CannotResolveHostName" && !this.hops.size) {
        this.table.hidden = true;
        this.sentence.textContent = "“" + this.host + "” could not be resolved to an address, so nothing was traced.";
      } else {
        this.sentence.textContent = "";
      }
      this.render();
    }

    outcome() {
      const r = this.result;
      const hops = (r.RouteHops || []).length;
      switch (r.DiagnosticsState) {
        case "Complete": return ["Complete: reached in " + plural(hops, "hop"), "ok"];
        case "Error_MaxHopCountExceeded":
          return ["Failed: no answer from the destination within " + (num(r.MaxHopCount) || 15) + " hops", "bad"];
        case "Error_CannotResolveHostName": return ["Failed: the name could not be resolved", "bad"];
        case "Error_NoRouteToHost": return ["Failed: no route to the host", "bad"];
        case "Canceled": return ["Canceled: a trace to another host replaced it", ""];
        case "Error_Internal": return ["Failed: internal error in the router's diagnostics service", "bad"];
        default: return ["Ended: " + String(r.DiagnosticsState || "unknown state"), "bad"];
      }
    }

    // The stream is back and this trace had not ended on screen: the
    // daemon sends the result of its trace of this host again on request,
    // or its one result when the trace ends, so the page asks.
    streamBack() {
      if (this.ours) this.reload();
      else this.missed();
    }

    missed(why) {
      this.setState("missed", "Result missed while offline", "warn");
      this.sentence.textContent = "The trace went on while the page was not connected, so its end was not seen." +
        (why ? " " + why : "");
      const button = el("button", { type: "button", class: "reload", text: "Reload result" });
      button.addEventListener("click", () => this.reload());
      this.actions.replaceChildren(button);
    }

    // Asks for the host's result again. If the router has traced another
    // host since, this traces the host anew: the router keeps one trace.
    async reload() {
      this.reloading = true;
      this.actions.replaceChildren();
      this.setState("running", "Reloading the result missed while offline…", "");
      try {
        const r = await call(OBJECT, "tracert", { host: this.host, timeout: this.timeout || 2 });
        if (r.status !== 0) this.missed("Asking again failed: " + statusWord(r.status) + ".");
      } catch (e) {
        if (e.kind === "denied") refused();
        this.missed("Asking again failed: " + e.message + ".");
      }
    }

    // The hop numbering started over: the router traced this host anew.
    restart() {
      this.hops = new Map();
      for (const row of this.rows.values()) row.remove();
      this.rows = new Map();
      this.note.textContent = "The router had no result of this trace any more, so it traces the host anew.";
    }

    destination() {
      const r = this.result;
      if (isAddress(this.host)) return "";
      if (r && r.DiagnosticsState === "Error_CannotResolveHostName") return "not resolved";
      const last = this.hops.get(this.lastHop);
      if (last && last.address && this.final(last)) return last.address;
      return "";
    }

    // A hop's answer: time exceeded on the way, the destination's
    // unreachable (port unreachable, normally) at the end.
    final(h) {
      const r = this.result;
      if (r && r.DiagnosticsState === "Complete" && h.number === (r.RouteHops || []).length) return true;
      return h.code !== 0;
    }

    answer(h) {
      const v6 = this.v6 || String(h.address).includes(":");
      if (!this.final(h)) return icmpWords(v6, v6 ? 3 : 11, h.code);
      const w = icmpWords(v6, v6 ? 1 : 3, h.code);
      if (h.code === (v6 ? 4 : 3)) w.text += ": the destination";
      return w;
    }

    // Rows are made once per hop and kept, so that a screen reader hears
    // each hop once; a row changes only when its hop does.
    render() {
      const hops = [...this.hops.values()].sort((a, b) => a.number - b.number);
      if (hops.length) this.table.hidden = false;
      for (const h of hops) {
        const sig = JSON.stringify([h.name, h.address, h.code, h.times, this.final(h)]);
        const row = this.rows.get(h.number);
        if (row && row.dataset.sig === sig) continue;
        const fresh = this.row(h);
        fresh.dataset.sig = sig;
        if (row) row.replaceWith(fresh);
        else this.tbody.insertBefore(fresh, [...this.tbody.rows].find((r) => Number(r.dataset.hop) > h.number) || null);
        this.rows.set(h.number, fresh);
      }
      this.heading(this.destination());
    }

    row(h) {
      const silent = !h.address;
      const times = String(h.times || "").split(",").filter((t) => t !== "");
      const answered = times.map(Number).filter((v) => v > 0);
      const mean = silent || !answered.length ? 0 : answered.reduce((a, b) => a + b, 0) / answered.length;
      const bar = el("div", { class: mean ? "bar" : "bar none", role: "img",
        "aria-label": silent ? "no answer" : mean ? Math.round(mean) + " ms" : "time not known" });
      if (mean) bar.style.width = (100 * scale(mean, HOP_SCALE)).toFixed(1) + "%";
      const tries = times.map((t) => (Number(t) > 0 ? t + " ms" : "*")).join(", ");
      return el("tr", { class: silent ? "hop silent" : "hop", "data-hop": String(h.number) },
        el("td", { text: String(h.number) }),
        el("td", { text: silent ? "no answer" : h.name || h.address }),
        el("td", { text: h.address || "—" }),
        el("td", { text: tries || (silent ? "*" : "—") }),
        el("td", {}, silent ? "—" : words(this.answer(h))),
        el("td", { class: "barcol" }, el("div", { class: "track" }, bar)));
    }
  }

  // ---- which card a notification belongs to -------------------------------------

  // Today's daemon names a run by its host only; a run id, where the router
  // sends one ("RunID"), decides instead.
  const runs = {
    list: [],

    add(run) {
      this.list.push(run);
      const panel = $(run.kind === "ping" ? "ping-runs" : "trace-runs");
      // Newest first; older cards fold to their one-line summary (one
      // started elsewhere leaves the runs still going open).
      for (const other of this.list) {
        if (other !== run && other.kind === run.kind && (run.ours || other.settled || other.phase === "missed")) other.node.open = false;
      }
      panel.prepend(run.node);
      const mine = this.list.filter((r) => r.kind === run.kind);
      for (const old of mine.slice(0, Math.max(0, mine.length - CARDS_KEPT))) {
        if (!old.going && old.phase !== "ended") this.drop(old);
      }
      if (run.ours) run.node.scrollIntoView({ block: "nearest" });
      return run;
    },

    drop(run) {
      run.node.remove();
      this.list = this.list.filter((r) => r !== run);
    },

    of(kind, data, pick) {
      if (data.RunID !== undefined && data.RunID !== null) {
        return this.list.find((r) => r.kind === kind && r.runId === String(data.RunID)) || null;
      }
      const host = String(data.Host || "");
      return pick(this.list.filter((r) => r.kind === kind && r.host === host && !r.settled)) || null;
    },

    // A probe continues the run whose last probe came before it (the
    // oldest such, for several pings of one host), else begins one.
    pingProbe(p) {
      const seq = Number(p.Sequence);
      let run = this.of("ping", p, (open) => {
        // its call may have been answered a moment before its last probe came
        const going = open.filter((r) => r.going || r.phase === "ended");
        return going.find((r) => r.lastSeq === seq - 1 && (seq > 1 || r.phase === "starting")) ||
          (seq > 1 ? going.filter((r) => r.lastSeq < seq).sort((a, b) => b.lastSeq - a.lastSeq)[0] : null);
      });
      if (!run) run = this.add(new PingRun(String(p.Host || ""), false, 0));
      run.probe(p);
    },

    // A result set ends the run it counts: the same count asked for and no
    // probe seen beyond what it sent, the oldest first.
    pingSet(r) {
      const sent = num(r.SuccessCount) + num(r.FailureCount);
      let run = this.of("ping", r, (open) => {
        const fits = open.filter((x) => x.lastSeq <= sent)
          .sort((a, b) => (a.phase === "missed") - (b.phase === "missed"));
        return fits.find((x) => x.count === num(r.NumberOfRepetitions) && x.lastSeq === sent) ||
          fits.find((x) => x.count === num(r.NumberOfRepetitions)) || fits[0];
      });
      if (!run) run = this.add(new PingRun(String(r.Host || ""), false, 0));
      run.finish(r);
    },

    // The router keeps one trace: hops of a host belong to its newest
    // unsettled card, unless the numbering started over.
    traceHop(h) {
      const n = Number(h.HopNumber);
      let run = this.of("trace", h, (open) => open[open.length - 1]);
      if (run && run.hops.size && n <= run.lastHop) {
        if (run.reloading) run.restart();
        else {
          run.missed();
          run = null;
        }
      }
      if (!run) run = this.add(new TraceRun(String(h.Host || ""), false, 0));
      run.hop(h);
    },

    traceSet(r) {
      let run = this.of("trace", r, (open) => open[0]);
      if (!run) {
        // Sent again for another page that asked: nothing new here.
        const last = this.list.filter((x) => x.kind === "trace" && x.host === String(r.Host || "")).pop();
        if (last && last.result && JSON.stringify(last.result) === JSON.stringify(r)) return;
        run = this.add(new TraceRun(String(r.Host || ""), false, 0));
      }
      run.finish(r);
    },

    streamDown() {
      for (const r of this.list) if (!r.settled) r.gap = r.offline = true;
    },

    streamBack() {
      for (const r of this.list) if (!r.settled && r.gap) r.streamBack();
    },

    tick() {
      for (const r of this.list) if (!r.settled && r.phase !== "missed") r.tick();
    },
  };

  // ---- starting runs ---------------------------------------------------------------

  function fieldError(id, text) {
    showBanner(text, "info", "field");
    $(id).focus();
  }

  async function callRefused(run, e, what) {
    if (e.kind === "denied") {
      run.refusedWith("this account may not " + what + ".");
      return refused();
    }
    if (e.kind === "missing") {
      run.refusedWith("the router's diagnostics service is not running.");
      return;
    }
    run.refusedWith(e.message + ".");
  }

  async function startPing(ev) {
    ev.preventDefault();
    const host = $("ping-host").value.trim();
    const count = Number($("ping-count").value);
    const size = Number($("ping-size").value);
    if (!host || /\s/.test(host)) return fieldError("ping-host", "Enter one host name or address.");
    if (!Number.isInteger(count) || count < 1 || count > 100) return fieldError("ping-count", "Count is 1 to 100.");
    if (!Number.isInteger(size) || size < 0 || size > 65507) return fieldError("ping-size", "Size is 0 to 65507 bytes.");
    clearBanner();
    if (!(await ensureLive())) return;
    const button = $("ping-start");
    button.disabled = true;
    const run = runs.add(new PingRun(host, true, count));
    // Its answer comes when the run has ended: wait as long as the run may take.
    const limit = (count * (PING_WAIT_S + PING_PAUSE_US / 1e6) + 30) * 1000;
    const pending = call(OBJECT, "ping", { host, count, size, timeout: PING_PAUSE_US }, limit);
    // Several pings may run at once: the button is back once the call is out.
    setTimeout(() => { button.disabled = false; }, 300);
    try {
      run.answered((await pending).status);
    } catch (e) {
      if (e.kind === "timeout" || e.kind === "network") run.callFailed(e);
      else callRefused(run, e, "run ping");
    }
  }

  async function startTrace(ev) {
    ev.preventDefault();
    const host = $("trace-host").value.trim();
    const timeout = Number($("trace-timeout").value);
    if (!host || /\s/.test(host) || host.startsWith("-")) return fieldError("trace-host", "Enter one host name or address.");
    if (!Number.isInteger(timeout) || timeout < 1 || timeout > 60) return fieldError("trace-timeout", "The wait is 1 to 60 seconds.");
    clearBanner();
    if (!(await ensureLive())) return;
    // The router runs one trace per host: a second request joins the first.
    const going = runs.list.find((r) => r.kind === "trace" && r.host === host && r.going);
    if (going) {
      showBanner("A trace to " + host + " is already running; its result shows in its card.", "info", "field");
      going.node.open = true;
      going.node.scrollIntoView({ block: "nearest" });
      return;
    }
    const run = runs.add(new TraceRun(host, true, timeout));
    try {
      run.callAnswered((await call(OBJECT, "tracert", { host, timeout })).status);
    } catch (e) {
      if (e.kind === "timeout" || e.kind === "network") {
        run.note.textContent = "The router has not answered the call; hops show as they are found.";
      } else {
        callRefused(run, e, "run traceroute");
      }
    }
  }

  // ---- start-up ---------------------------------------------------------------

  function init() {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    $("banner-close").addEventListener("click", () => clearBanner());
    $("ping-form").addEventListener("submit", startPing);
    $("trace-form").addEventListener("submit", startTrace);
    setInterval(() => runs.tick(), 1000);
    let kept = null;
    try {
      kept = JSON.parse(sessionStorage.getItem(SESSION_KEY) || "null");
    } catch (e) { kept = null; }
    if (kept && kept.sid) resume(kept);
    else $("username").focus();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
