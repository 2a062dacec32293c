// The diagnostics page: logs in through the router's session service, starts
// ping and traceroute runs on diagnosticsd and draws each probe and hop as the
// daemon announces it. Results come only from the notification stream, never
// from a call's answer: a call may time out long before its run ends.
"use strict";

(function () {
  const ANONYMOUS = "00000000000000000000000000000000";
  const OBJECT = "diagnosticsd";
  const CALL_LIMIT_MS = 30000;       // the page stops waiting for a call's answer
  const LIVE_WAIT_MS = 10000;        // a run starts only with the stream in place
  const PING_PAUSE_US = 1000000;     // one probe a second, as the ping tool does
  const SESSION_KEY = "diagnostics.session";

  const STATUS_WORDS = {
    1: "invalid command", 2: "invalid argument", 3: "method not found", 4: "not found",
    5: "no data", 6: "permission denied", 7: "timed out", 8: "not supported",
    9: "unknown error", 10: "connection failed", 11: "the router is busy (limit reached)",
    12: "message parse error", 13: "system error",
  };
  const STATE_WORDS = {
    Complete: "Complete",
    Error_MaxHopCountExceeded: "Hop limit reached",
    Error_CannotResolveHostName: "Host name not resolved",
    Error_NoRouteToHost: "No route to host",
    Canceled: "Canceled",
    Error_Internal: "Internal error in the daemon",
    Error_Other: "Nothing to do (no probes asked for)",
    Error_Timeout: "Timed out",
  };

  const $ = (id) => document.getElementById(id);

  const page = {
    sid: null,
    user: "",
    timeoutS: 300,
    lastProof: 0,        // when the session last proved to be alive
    rpcId: 0,
    streamGen: 0,
    streamAbort: null,
    live: false,
    liveWaiters: [],
    missed: false,       // the stream dropped since the runs on screen began
    grants: {},          // the session's bus grants as the login reported them
    streamRefused: false,
  };

  // ---- small helpers ------------------------------------------------------

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) node.append(c);
    return node;
  }

  function svg(tag, attrs) {
    const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
    return node;
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  function ms(us) {
    const v = us / 1000;
    return (v < 10 ? v.toFixed(3) : v < 100 ? v.toFixed(1) : v.toFixed(0)) + " ms";
  }

  function statusWord(code) {
    return STATUS_WORDS[code] || "status " + code;
  }

  function stateWord(state) {
    return STATE_WORDS[state] || String(state || "unknown state");
  }

  function showBanner(text, kind) {
    $("banner-text").textContent = text;
    $("banner").className = "banner" + (kind === "info" ? " info" : "");
    $("banner").hidden = false;
  }

  function hideBanner() {
    $("banner").hidden = true;
  }

  // ---- calls ----------------------------------------------------------------

  class CallError extends Error {
    // kind: "network" (no answer at all), "timeout" (no answer in time),
    // "denied" (refused by the session check), "protocol" (any other error)
    constructor(kind, message, code) {
      super(message);
      this.kind = kind;
      this.code = code;
    }
  }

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
      if (code === -32002) throw new CallError("denied", body.error.message, code);
      if (code === -32003) throw new CallError("timeout", body.error.message, code);
      throw new CallError("protocol", body.error.message || "error " + code, code);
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
    return Object.entries(page.grants || {}).some(([o, methods]) =>
      wildcard(o, object) && Array.isArray(methods) && methods.some((m) => wildcard(m, method)));
  }

  // A refusal looks the same whether the session has ended or its account
  // lacks the grant. Asking the session about its own grant tells them apart
  // when the account may ask; otherwise the session's idle time decides.
  async function sessionEnded(object, method) {
    try {
      const r = await call("session", "access", { scope: "ubus", object, function: method });
      if (r.status === 0) return false;
    } catch (e) {
      if (e.kind !== "denied") return false;
      if (granted("session", "access")) return true;
    }
    return Date.now() - page.lastProof >= page.timeoutS * 1000;
  }

  async function refused(object, method, what) {
    if (!page.sid) return;
    if (await sessionEnded(object, method)) {
      endSession("Your session has expired. Please log in again.");
    } else {
      showBanner("Access denied: this account may not " + what +
        " (" + object + " " + method + "). Ask the router's administrator for the diagnosticsd access group.");
    }
  }

  // ---- login ----------------------------------------------------------------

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
      startSession(r.data.ubus_rpc_session, user, r.data.timeout, (r.data.acls || {}).ubus);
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

  function startSession(sid, user, timeoutS, grants) {
    page.sid = sid;
    page.user = user;
    page.timeoutS = Number(timeoutS) > 0 ? Number(timeoutS) : 300;
    page.grants = grants && typeof grants === "object" ? grants : {};
    page.lastProof = Date.now();
    page.streamRefused = false;
    try {
      sessionStorage.setItem(SESSION_KEY, JSON.stringify({ sid, user, timeoutS: page.timeoutS, grants: page.grants }));
    } catch (e) { /* private mode: the session lasts for this page only */ }
    $("user").textContent = user;
    $("login").hidden = true;
    $("tools").hidden = false;
    $("who").hidden = false;
    hideBanner();
    openStream();
    $("ping-host").focus();
  }

  function endSession(message) {
    page.sid = null;
    try { sessionStorage.removeItem(SESSION_KEY); } catch (e) { /* nothing kept */ }
    closeStream();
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

  // ---- the notification stream ----------------------------------------------

  function setLive(up, text) {
    page.live = up;
    const node = $("live");
    node.className = "live " + (up ? "up" : "down");
    node.textContent = text;
    if (up) {
      for (const w of page.liveWaiters.splice(0)) w.resolve();
    }
  }

  function waitLive(ms) {
    if (page.live) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const waiter = { resolve: () => { clearTimeout(timer); resolve(); } };
      const timer = setTimeout(() => {
        page.liveWaiters = page.liveWaiters.filter((w) => w !== waiter);
        reject(new Error("live updates are not available"));
      }, ms);
      page.liveWaiters.push(waiter);
    });
  }

  function closeStream() {
    page.streamGen++;
    if (page.streamAbort) page.streamAbort.abort();
    page.streamAbort = null;
    page.live = false;
  }

  async function openStream() {
    closeStream();
    const gen = page.streamGen;
    let backoff = 1000;
    let everUp = false;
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
        setLive(false, "Router unreachable, retrying…");
        await sleep(backoff);
        backoff = Math.min(backoff * 2, 15000);
        continue;
      }
      const type = res.headers.get("Content-Type") || "";
      if (!res.ok || !type.startsWith("text/event-stream")) {
        const err = await res.json().catch(() => null);
        if (gen !== page.streamGen) return;
        if (res.status === 403 || (err && err.code === -13)) {
          setLive(false, "No live updates");
          page.streamRefused = true;
          await refused(OBJECT, ":subscribe", "follow the live results");
          return;
        }
        setLive(false, "Live updates unavailable, retrying…");
        await sleep(backoff);
        backoff = Math.min(backoff * 2, 15000);
        continue;
      }
      page.lastProof = Date.now();
      backoff = 1000;
      if (everUp) page.missed = true;
      everUp = true;
      setLive(true, "Live");
      try {
        await readEvents(res.body, gen);
      } catch (e) { /* dropped: reconnect below */ }
      if (gen !== page.streamGen) return;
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
        dispatch(type, payload);
      }
    }
  }

  function dispatch(type, data) {
    if (!data || typeof data !== "object") return;
    if (type === "ping.probe") ping.probe(data);
    else if (type === "ping") ping.done(data);
    else if (type === "tracert.hop") trace.hop(data);
    else if (type === "tracert") trace.done(data);
  }

  // Runs wait for the stream, so that no probe of theirs is announced unseen.
  async function ensureLive() {
    if (page.streamRefused) {
      showBanner("Access denied: this account may not follow the live results, so no run was started. " +
        "Ask the router's administrator for the diagnosticsd access group.");
      return false;
    }
    if (!page.live) setLive(false, "Connecting…");
    try {
      await waitLive(LIVE_WAIT_MS);
      return true;
    } catch (e) {
      showBanner("Live results are not available right now, so no run was started. " +
        "The page keeps trying to connect; try again in a moment.");
      return false;
    }
  }

  // ---- ping -------------------------------------------------------------------

  const ping = {
    active: new Map(),   // host -> the run card still waiting for its summary

    card(host) {
      const run = {
        host,
        probes: [],
        node: el("div", { class: "run ping-run", "data-host": host }),
        state: el("p", { class: "state", text: "Running…" }),
        rows: el("tbody"),
        summary: el("p", { class: "summary", hidden: "" }),
        chart: svg("svg", { class: "chart", viewBox: "0 0 300 80", role: "img", preserveAspectRatio: "none" }),
        note: el("p", { class: "note" }),
      };
      run.chart.setAttribute("aria-label", "Probe times");
      const table = el("table", { class: "probes" },
        el("caption", { class: "sr-only", text: "Probes to " + host }),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col", text: "Seq" }), el("th", { scope: "col", text: "From" }),
          el("th", { scope: "col", text: "Time" }), el("th", { scope: "col", text: "Result" }))),
        run.rows);
      run.node.append(el("h3", { text: "Ping " + host }), run.state, el("div", { class: "scroll" }, table),
        run.summary, run.chart, run.note);
      run.chart.setAttribute("hidden", "");
      const list = $("ping-runs");
      list.prepend(run.node);
      while (list.children.length > 5) list.lastElementChild.remove();
      this.active.set(host, run);
      return run;
    },

    probe(p) {
      const host = String(p.Host || "");
      let run = this.active.get(host);
      if (!run || (p.Sequence === 1 && run.probes.length)) run = this.card(host);
      run.probes.push(p);
      const reply = p.Status === "Reply";
      const result = reply ? "reply"
        : p.Status === "NoReply" ? "no reply"
        : "error (ICMP type " + p.ICMPType + ", code " + p.ICMPCode + ")";
      const row = el("tr", { class: reply ? "probe" : "probe lost", "data-seq": String(p.Sequence) },
        el("td", { text: String(p.Sequence) }),
        el("td", { text: p.HostAddress || "—" }),
        el("td", { text: reply ? ms(p.ResponseTimeDetailed || 0) : "—" }),
        el("td", { text: result }));
      run.rows.append(row);
      this.draw(run);
    },

    done(r) {
      const host = String(r.Host || "");
      let run = this.active.get(host);
      if (!run) run = this.card(host);
      this.active.delete(host);
      run.node.classList.add("finished");
      const sent = Number(r.SuccessCount || 0) + Number(r.FailureCount || 0);
      const ok = r.DiagnosticsState === "Complete";
      run.state.textContent = stateWord(r.DiagnosticsState);
      run.state.className = "state " + (ok ? "final-ok" : "final-bad");
      if (sent > 0) {
        const loss = Math.round((100 * Number(r.FailureCount || 0)) / sent);
        let text = r.SuccessCount + "/" + sent + " answered, " + loss + "% loss";
        if (r.SuccessCount > 0) {
          text += ", min/avg/max " + [r.MinimumResponseTimeDetailed, r.AverageResponseTimeDetailed,
            r.MaximumResponseTimeDetailed].map((v) => (Number(v || 0) / 1000).toFixed(3)).join("/") + " ms";
        }
        run.summary.textContent = text;
        run.summary.hidden = false;
      }
      if (page.missed && run.probes.length < sent) {
        run.note.textContent = "Some probes were not shown: the live stream was interrupted during the run.";
      } else if (run.note.dataset.waiting) {
        run.note.textContent = "";
      }
      this.draw(run);
    },

    // One bar per probe, scaled to the slowest answer; a lost probe is a red stub.
    draw(run) {
      const chart = run.chart;
      chart.replaceChildren();
      if (!run.probes.length) return;
      chart.removeAttribute("hidden");
      const n = Math.max(run.probes.length, 10);
      const w = 300 / n;
      const max = Math.max(1, ...run.probes.map((p) => (p.Status === "Reply" ? p.ResponseTimeDetailed || 0 : 0)));
      run.probes.forEach((p, i) => {
        const reply = p.Status === "Reply";
        const h = reply ? Math.max(2, (76 * (p.ResponseTimeDetailed || 0)) / max) : 6;
        const bar = svg("rect", { x: i * w + w * 0.15, y: 78 - h, width: w * 0.7, height: h,
          class: reply ? "reply" : "lost" });
        const title = svg("title");
        title.textContent = "#" + p.Sequence + ": " + (reply ? ms(p.ResponseTimeDetailed || 0) : "no reply");
        bar.append(title);
        chart.append(bar);
      });
      chart.append(svg("line", { x1: 0, y1: 78.5, x2: 300, y2: 78.5, class: "axis" }));
    },

    async start(ev) {
      ev.preventDefault();
      const host = $("ping-host").value.trim();
      const count = Number($("ping-count").value);
      const size = Number($("ping-size").value);
      if (!host || /\s/.test(host)) return fieldError("ping-host", "Enter one host name or address.");
      if (!Number.isInteger(count) || count < 1 || count > 100) return fieldError("ping-count", "Count is 1 to 100.");
      if (!Number.isInteger(size) || size < 0 || size > 65507) return fieldError("ping-size", "Size is 0 to 65507 bytes.");
      hideBanner();
      if (!(await ensureLive())) return;
      page.missed = false;
      const button = $("ping-start");
      button.disabled = true;
      const mine = this.card(host);
      mine.state.textContent = "Starting…";
      const pending = call(OBJECT, "ping", { host, count, size, timeout: PING_PAUSE_US });
      // Several pings may run at once: the button is back once the call is out.
      setTimeout(() => { button.disabled = false; }, 300);
      try {
        const r = await pending;
        if (r.status !== 0) {
          const run = mine;
          if (this.active.get(host) === mine) this.active.delete(host);
          run.state.textContent = "Not started: " + statusWord(r.status) + ".";
          run.state.className = "state final-bad";
        }
      } catch (e) {
        this.callFailed(e, host);
      }
    },

    callFailed(e, host) {
      if (e.kind === "denied") return refused(OBJECT, "ping", "run ping");
      const run = this.active.get(host);
      if (e.kind === "timeout") {
        // The run goes on in the daemon; its probes and summary come live.
        if (run) {
          run.note.textContent = "The router has not answered the call yet; the results keep coming as they happen.";
          run.note.dataset.waiting = "1";
        }
        return;
      }
      showBanner("Ping to " + host + ": " + e.message + ". Results that arrive are still shown.");
    },
  };

  // ---- traceroute ---------------------------------------------------------------

  const trace = {
    host: null,
    hops: new Map(),
    rows: new Map(),
    finished: true,
    started: 0,
    timer: null,

    reset(host, waiting) {
      this.host = host;
      this.hops = new Map();
      this.rows = new Map();
      this.finished = false;
      this.started = Date.now();
      $("trace-run").hidden = false;
      $("trace-heading").textContent = "Traceroute " + host;
      $("trace-hops").tBodies[0].replaceChildren();
      $("trace-note").textContent = "";
      this.setState(waiting || "Running…", "");
      clearInterval(this.timer);
      this.timer = setInterval(() => this.tick(), 1000);
      $("trace-again").disabled = true;
    },

    tick() {
      if (this.finished) return clearInterval(this.timer);
      const s = Math.round((Date.now() - this.started) / 1000);
      const state = $("trace-state");
      state.textContent = state.textContent.replace(/( \(\d+ s\))?$/, " (" + s + " s)");
    },

    setState(text, cls) {
      const state = $("trace-state");
      state.textContent = text;
      state.className = "state" + (cls ? " " + cls : "");
      state.dataset.final = this.finished ? "1" : "";
    },

    hop(h) {
      const host = String(h.Host || "");
      const n = Number(h.HopNumber);
      const last = Math.max(0, ...this.hops.keys());
      // Another host, a run after an ended one, or numbering that starts over:
      // a new trace, whoever started it.
      if (host !== this.host || this.finished || (this.hops.size && n <= last)) this.reset(host);
      this.waitingFor = null;
      if ($("trace-state").textContent.startsWith("Waiting")) this.setState("Running…", "");
      this.hops.set(n, { number: n, name: h.HopHost, address: h.HopHostAddress, code: h.ErrorCode, times: h.RTTimes });
      this.render();
    },

    done(r) {
      const host = String(r.Host || "");
      if (host !== this.host && !this.finished) {
        // The end of the trace this one replaced.
        $("trace-note").textContent = "The earlier trace to " + host + " ended: " + stateWord(r.DiagnosticsState) + ".";
        return;
      }
      if (host !== this.host) this.reset(host);
      // Hops missed while the page was away come from the result itself.
      for (const [i, h] of (r.RouteHops || []).entries()) {
        if (!this.hops.has(i + 1)) {
          this.hops.set(i + 1, { number: i + 1, name: h.Host, address: h.HostAddress, code: h.ErrorCode, times: h.RTTimes });
        }
      }
      this.finished = true;
      this.waitingFor = null;
      clearInterval(this.timer);
      const ok = r.DiagnosticsState === "Complete";
      const text = stateWord(r.DiagnosticsState);
      this.setState(text, ok ? "final-ok" : r.DiagnosticsState === "Canceled" ? "" : "final-bad");
      $("trace-again").disabled = false;
      this.render();
    },

    // Rows are made once per hop and kept, so that a screen reader hears
    // each hop once; only the bars follow the slowest hop.
    render() {
      const body = $("trace-hops").tBodies[0];
      const hops = [...this.hops.values()].sort((a, b) => a.number - b.number);
      const answered = (h) => String(h.times || "").split(",").map(Number).filter((v) => v > 0);
      const max = Math.max(1, ...hops.flatMap(answered));
      for (const h of hops) {
        const sig = JSON.stringify([h.name, h.address, h.code, h.times]);
        let row = this.rows.get(h.number);
        if (!row || row.dataset.sig !== sig) {
          const fresh = this.row(h);
          fresh.dataset.sig = sig;
          if (row) row.replaceWith(fresh);
          else body.insertBefore(fresh, [...body.rows].find((r) => Number(r.dataset.hop) > h.number) || null);
          this.rows.set(h.number, fresh);
          row = fresh;
        }
        const times = answered(h);
        const mean = times.length ? times.reduce((a, b) => a + b, 0) / times.length : 0;
        const bar = row.querySelector(".bar");
        if (h.address && mean) bar.style.width = Math.max(2, (100 * mean) / max) + "%";
      }
    },

    row(h) {
      const silent = !h.address;
      const times = String(h.times || "").split(",").filter((t) => t !== "");
      const mean = times.map(Number).filter((v) => v > 0);
      const known = silent ? 0 : mean.length ? mean.reduce((a, b) => a + b, 0) / mean.length : 0;
      const bar = el("div", { class: known ? "bar" : "bar none", role: "img",
        "aria-label": silent ? "no answer" : known ? Math.round(known) + " ms" : "time not known" });
      const tries = times.map((t) => (Number(t) > 0 ? t + " ms" : "*")).join(", ");
      return el("tr", { class: silent ? "hop silent" : "hop", "data-hop": String(h.number) },
        el("td", { text: String(h.number) }),
        el("td", { text: silent ? "no answer" : h.name || h.address }),
        el("td", { text: h.address || "—" }),
        el("td", { text: tries || (silent ? "*" : "—") }),
        el("td", { text: silent ? "—" : String(h.code) }),
        el("td", { class: "barcol" }, bar));
    },

    async start(ev, again) {
      if (ev) ev.preventDefault();
      const host = again ? this.host : $("trace-host").value.trim();
      const timeout = Number($("trace-timeout").value);
      if (!host || /\s/.test(host) || host.startsWith("-")) return fieldError("trace-host", "Enter one host name or address.");
      if (!Number.isInteger(timeout) || timeout < 1 || timeout > 60) return fieldError("trace-timeout", "The wait is 1 to 60 seconds.");
      hideBanner();
      if (!(await ensureLive())) return;
      page.missed = false;
      // The daemon keeps one trace: asked again for its host it sends that
      // trace's result again instead of starting anew.
      this.reset(host, again ? "Waiting for the daemon's result for " + host + "…" : "Running…");
      this.waitingFor = host;
      try {
        const r = await call(OBJECT, "tracert", { host, timeout });
        if (r.status !== 0) {
          this.finished = true;
          clearInterval(this.timer);
          this.setState("Not started: " + statusWord(r.status) + ".", "final-bad");
          $("trace-again").disabled = false;
        }
      } catch (e) {
        if (e.kind === "denied") return refused(OBJECT, "tracert", "run traceroute");
        if (e.kind === "timeout") {
          $("trace-note").textContent = "The router has not answered the call yet; hops keep coming as they are found.";
          return;
        }
        showBanner("Traceroute to " + host + ": " + e.message + ". Results that arrive are still shown.");
      }
    },
  };

  function fieldError(id, text) {
    showBanner(text, "info");
    $(id).focus();
  }

  // ---- start-up ---------------------------------------------------------------

  function init() {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    $("banner-close").addEventListener("click", hideBanner);
    $("ping-form").addEventListener("submit", (ev) => ping.start(ev));
    $("trace-form").addEventListener("submit", (ev) => trace.start(ev, false));
    $("trace-again").addEventListener("click", () => trace.start(null, true));
    let kept = null;
    try {
      kept = JSON.parse(sessionStorage.getItem(SESSION_KEY) || "null");
    } catch (e) { kept = null; }
    if (kept && kept.sid) startSession(kept.sid, kept.user, kept.timeoutS, kept.grants);
    else $("username").focus();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
