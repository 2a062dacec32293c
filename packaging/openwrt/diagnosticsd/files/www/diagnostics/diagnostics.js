// The diagnostics page: logs in through the router's session service, runs
// ping, traceroute, DNS lookups and path monitors on the daemon's object
// "diagnosticsd.tr181", and draws each probe, hop, lookup and cycle as the
// daemon announces it on the notification stream.
//
// Every run has a card of its own, keyed by the run's id. A call's reply
// comes only when its run has ended, so a card learns its run's id from the
// first progress notification of its kind and host whose run began after
// the call went out; the reply, which is the run's result set, confirms it.
// A card ends with that set whichever way it comes first: on the stream, as
// the call's reply, or asked for again by the run's id
// (X_DIAGNOSTICSD_Result) when the stream comes back after a gap.
"use strict";

(function () {
  const ANONYMOUS = "00000000000000000000000000000000";
  const OBJECT = "diagnosticsd.tr181";
  const CALL_LIMIT_MS = 30000;       // the page stops waiting for a short call's answer
  const LIVE_WAIT_MS = 10000;        // a run starts only with the stream in place
  const CARDS_KEPT = 8;              // per panel; runs still going are never dropped
  const SESSION_KEY = "diagnostics.session";
  const GROUP = "diagnosticsd";      // the packaged access group, named to the user
  const KEPT_RESULTS = 16;           // result sets the daemon keeps for X_DIAGNOSTICSD_Result
  // A browser opens six connections to one server: the stream holds one and
  // each run's deferred call one more. Beyond this many open calls, the
  // oldest whose run's id is known lets go of its call (the stream and
  // asking by id still bring its result), so that Stop and new runs are
  // not queued behind them.
  const OPEN_RUN_CALLS = 3;
  const OVERDUE_GRACE_MS = 30000;    // past a run's longest time, its card asks once more
  const SPARK_SAMPLES = 40;

  const STATUS_WORDS = {
    1: "invalid command", 2: "invalid argument", 3: "method not found", 4: "not found",
    5: "no data", 6: "permission denied", 7: "timed out", 8: "not supported",
    9: "unknown error", 10: "connection failed",
    11: "the router is busy (it runs as many diagnostics as it can at once)",
    12: "message parse error", 13: "system error",
  };

  // The daemon's bounds until its Capabilities say otherwise.
  const limits = {
    repetitions: 1000, size4: 65507, size6: 65527, hops: 64, tries: 3, timeoutMs: 60000, runMs: 1200000,
    ipv4: true, ipv6: true,
  };

  // What each panel runs: the method, its progress notification (the result
  // set's notification is named as the method), its host argument, how its
  // progress counts from 1, and the words for the account's grant.
  const KINDS = {
    ping: { method: "IPPing", progress: "IPPing.probe", hostArg: "Host", step: "Repetition",
      title: "Ping", what: "run ping" },
    trace: { method: "TraceRoute", progress: "TraceRoute.hop", hostArg: "Host", step: "HopNumber",
      title: "Traceroute", what: "run traceroute" },
    lookup: { method: "NSLookupDiagnostics", progress: "NSLookupDiagnostics.result", hostArg: "HostName",
      step: "Repetition", title: "DNS lookup", what: "look up names" },
    path: { method: "X_DIAGNOSTICSD_PathMonitor", progress: "X_DIAGNOSTICSD_PathMonitor.cycle", hostArg: "Host",
      step: "Cycle", title: "Path monitor", what: "monitor a path" },
  };
  // Shown while the object's method list is not known.
  const BASE_METHODS = new Set(["IPPing", "TraceRoute"]);

  // ICMP (RFC 792, 1812) and ICMPv6 (RFC 4443) messages in words.
  const ICMP4 = {
    3: ["destination unreachable", {
      0: "network unreachable", 1: "host unreachable", 2: "protocol unreachable", 3: "port unreachable",
      4: "fragmentation needed", 5: "source route failed", 6: "destination network unknown",
      7: "destination host unknown", 8: "source host isolated", 9: "network administratively prohibited",
      10: "host administratively prohibited", 11: "network unreachable for this service",
      12: "host unreachable for this service", 13: "communication administratively prohibited",
      14: "host precedence violation", 15: "precedence cutoff in effect" }],
    11: ["time exceeded", { 0: "time exceeded in transit", 1: "fragment reassembly time exceeded" }],
  };
  const ICMP6 = {
    1: ["destination unreachable", {
      0: "no route to destination", 1: "administratively prohibited", 2: "beyond scope of source address",
      3: "address unreachable", 4: "port unreachable", 5: "source address failed policy",
      6: "reject route to destination" }],
    3: ["time exceeded", { 0: "hop limit exceeded in transit", 1: "fragment reassembly time exceeded" }],
  };
  // traceroute's marks after the times of a node that said "unreachable".
  const MARK4 = { 0: "!N", 1: "!H", 2: "!P", 4: "!F", 5: "!S", 9: "!X", 10: "!X", 13: "!X" };
  const MARK6 = { 0: "!N", 1: "!X", 3: "!H", 5: "!X", 6: "!X" };

  const $ = (id) => document.getElementById(id);

  const page = {
    sid: null,
    user: "",
    timeoutS: 300,
    lastProof: 0,        // when the session last proved to be alive
    rpcId: 0,
    acls: {},            // the session's ACL as the session service reports it
    methods: null,       // the object's methods, once listed
    streamGen: 0,
    streamAbort: null,
    live: false,
    everLive: false,
    liveWaiters: [],
    streamProblem: "",   // why the stream is not up, for the sentence that says so
    streamRefused: false, // the router refused this session the stream
    banner: "",          // what the banner on screen is about
    maxRunId: 0,         // the highest run id seen anywhere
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
  const ms3 = (us) => (num(us) / 1000).toFixed(3);
  const ms1 = (us) => (num(us) / 1000).toFixed(1);
  // A time in ms to as many places as a small one needs.
  function msFigure(us) {
    const v = num(us) / 1000;
    return v < 1 ? v.toFixed(3) : v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : v.toFixed(0);
  }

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

  function icmpWords(v6, type, code) {
    const entry = (v6 ? ICMP6 : ICMP4)[type];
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

  // Whole percent, as ping's own summary line has it.
  function lossPercent(lost, sent) {
    return sent ? Math.floor((100 * lost) / sent) : 0;
  }

  const runIdOf = (data) => {
    const id = Number(data && data.X_DIAGNOSTICSD_RunID);
    return Number.isInteger(id) && id > 0 ? id : 0;
  };
  // The run's host as the daemon names it in its notifications.
  const hostOf = (data) => {
    const h = data.X_DIAGNOSTICSD_Host !== undefined ? data.X_DIAGNOSTICSD_Host : data.X_DIAGNOSTICSD_HostName;
    return h === undefined || h === null ? null : String(h);
  };

  function kindOfSet(r) {
    if (Array.isArray(r.RouteHops)) return "trace";
    if (Array.isArray(r.Hops)) return "path";
    if (Array.isArray(r.Result)) return "lookup";
    if ("SuccessCount" in r && "FailureCount" in r) return "ping";
    return "";
  }

  function pad(text, width) {
    text = String(text);
    return text.length >= width ? text : text + " ".repeat(width - text.length);
  }

  function padLeft(text, width) {
    text = String(text);
    return text.length >= width ? text : " ".repeat(width - text.length) + text;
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
    // the router), "detached" (the page let go of it), "protocol" (any other)
    constructor(kind, message, code) {
      super(message);
      this.kind = kind;
      this.code = code;
    }
  }

  const ERROR_KINDS = { "-32002": "denied", "-32003": "timeout", "-32000": "missing" };

  // opts: limitMs, and abort (an AbortController the caller may fire).
  async function rpc(method, params, opts) {
    const o = opts || {};
    const abort = o.abort || new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; abort.abort(); }, o.limitMs || CALL_LIMIT_MS);
    const body = { jsonrpc: "2.0", id: ++page.rpcId, method };
    if (params !== undefined) body.params = params;
    let answer;
    try {
      const res = await fetch("/ubus", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        cache: "no-store",
        credentials: "omit",
        signal: abort.signal,
      });
      answer = await res.json();
    } catch (e) {
      if (timedOut) throw new CallError("timeout", "no answer in time");
      if (abort.signal.aborted) throw new CallError("detached", "let go");
      throw new CallError("network", "the router cannot be reached");
    } finally {
      clearTimeout(timer);
    }
    if (answer && answer.error) {
      const code = answer.error.code;
      throw new CallError(ERROR_KINDS[code] || "protocol", answer.error.message || "error " + code, code);
    }
    if (!answer || !("result" in answer)) throw new CallError("protocol", "unexpected answer");
    return answer.result;
  }

  async function call(object, method, args, opts) {
    const result = await rpc("call", [page.sid || ANONYMOUS, object, method, args || {}], opts);
    if (page.sid) page.lastProof = Date.now();
    if (!Array.isArray(result)) throw new CallError("protocol", "unexpected answer");
    return { status: result[0], data: result[1] };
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
    learnObject();
  }

  function listed(method) {
    return page.methods ? page.methods.has(method) : BASE_METHODS.has(method);
  }

  // What the account may do and what the object offers decide which panels
  // show and which controls work; the page says so in a sentence instead of
  // letting a run be refused. A panel whose method the object lacks is not
  // shown at all.
  function setAcls(acls) {
    page.acls = acls && typeof acls === "object" ? acls : {};
    keep();
    const follow = granted(OBJECT, ":subscribe") && !page.streamRefused;
    for (const [kind, k] of Object.entries(KINDS)) {
      $(kind).hidden = !listed(k.method);
      const may = granted(OBJECT, k.method);
      $(kind + "-controls").disabled = !(may && follow);
      const note = $(kind + "-denied");
      note.hidden = may && follow;
      note.textContent = !may
        ? "This account is not allowed to " + k.what + " on this router. The router's administrator can allow it " +
          "by giving the account the access group “" + GROUP + "”."
        : "This account may " + k.what + " but not follow the results as they come, so the page cannot show them. " +
          "The router's administrator can allow it by giving the account the access group “" + GROUP + "”.";
    }
    for (const run of runs.list) run.actionsFor();
    $("live").hidden = !follow;
    if (follow && !page.streamAbort) openStream();
    if (!follow) closeStream();
  }

  // The object's methods (listing needs no grant) and the daemon's limits.
  async function learnObject() {
    try {
      const found = await rpc("list", [OBJECT]);
      const methods = found && found[OBJECT];
      if (methods && typeof methods === "object") page.methods = new Set(Object.keys(methods));
    } catch (e) { /* the base panels stay */ }
    if (page.sid && granted(OBJECT, "Capabilities")) {
      try {
        const r = await call(OBJECT, "Capabilities", {});
        if (r.status === 0 && r.data) applyCapabilities(r.data);
      } catch (e) { /* the documented bounds stay */ }
    }
    if (page.sid) setAcls(page.acls);
  }

  function applyCapabilities(c) {
    const n = (v, d) => (Number.isInteger(v) && v > 0 ? v : d);
    limits.repetitions = n(c.X_DIAGNOSTICSD_MaxNumberOfRepetitions, limits.repetitions);
    limits.size4 = n(c.X_DIAGNOSTICSD_MaxDataBlockSizeIPv4, limits.size4);
    limits.size6 = n(c.X_DIAGNOSTICSD_MaxDataBlockSizeIPv6, limits.size6);
    limits.hops = n(c.X_DIAGNOSTICSD_MaxHopCount, limits.hops);
    limits.tries = n(c.X_DIAGNOSTICSD_MaxNumberOfTries, limits.tries);
    limits.timeoutMs = n(c.X_DIAGNOSTICSD_MaxTimeout, limits.timeoutMs);
    limits.runMs = n(c.X_DIAGNOSTICSD_MaxRunTime, limits.runMs);
    limits.ipv4 = c.IPv4PingSupported !== false;
    limits.ipv6 = c.IPv6PingSupported !== false;
    $("ping-count").max = String(limits.repetitions);
    $("ping-size").max = String(limits.size6);
    for (const id of ["trace-hops", "path-hops"]) $(id).max = String(limits.hops);
    $("trace-tries").max = String(limits.tries);
    for (const id of ["ping-wait", "trace-wait"]) $(id).max = String(Math.floor(limits.timeoutMs / 1000));
    for (const kind of ["ping", "trace", "path"]) {
      const select = $(kind + "-proto");
      for (const o of select.options) {
        const off = (o.value === "IPv6" && !limits.ipv6) || (o.value === "IPv4" && !limits.ipv4);
        o.disabled = off;
        o.textContent = o.value + (off ? " (not on this router)" : "");
      }
    }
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
      await rpc("call", [sid, "session", "destroy", {}], { limitMs: 5000 });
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
      page.streamProblem = "";
      clearBanner("stream");
      clearBanner("service");
      for (const w of page.liveWaiters.splice(0)) w.resolve();
      if (page.everLive && !was) {
        runs.streamBack();
        learnObject();   // a daemon started again may offer other methods
      }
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
    let backoff = 500;
    const retry = async (text, problem) => {
      setLive(false, text);
      page.streamProblem = problem;
      await sleep(backoff);
      backoff = Math.min(backoff * 2, 3000);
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
      backoff = 500;
      setLive(true, "Live");
      try {
        await readEvents(res.body, gen);
      } catch (e) { /* dropped: reconnect below */ }
      if (gen !== page.streamGen) return;
      page.streamProblem = "the connection to the router was interrupted";
      setLive(false, "Live updates interrupted, reconnecting…");
      await sleep(250);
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
    for (const [kind, k] of Object.entries(KINDS)) {
      if (type === k.progress) return runs.progress(kind, data);
      if (type === k.method) return runs.result(kind, data);
    }
  }

  // Runs wait for the stream, so that no progress of theirs goes unseen.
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

  // ---- copying and saving -------------------------------------------------------

  // The clipboard API needs a secure context (a router's page over plain
  // http is none); the older copy command works there.
  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch (e) { /* try the other way */ }
    }
    const area = el("textarea", { class: "offscreen", readonly: "" });
    area.value = text;
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    area.remove();
    return ok;
  }

  function saveFile(name, text) {
    const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
    const a = el("a", { href: url, download: name, class: "offscreen" });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // ---- run cards --------------------------------------------------------------

  let cardCount = 0;

  // What every card has: a heading with the host and its address, the run's
  // state in words, a body the kind fills, a sentence, a note and actions.
  // Each kind provides: clear(), onProgress(p), onResult(r), outcome(),
  // runningText(), estimateMs() (the longest its run may take), report()
  // (the text to copy), and address() (the resolved destination, or "").
  class Run {
    constructor(kind, args, ours) {
      this.key = kind + "-" + ++cardCount;
      this.kind = kind;
      this.k = KINDS[kind];
      this.args = args;
      this.host = String(args[this.k.hostArg] || "");
      this.ours = ours;
      this.runId = 0;
      this.baseline = page.maxRunId;  // its run's id is above every id seen before its call
      this.phase = "starting";        // starting, running, stopping, done, missed, refused
      this.result = null;
      this.notes = [];                // its progress notifications, in order
      this.callPending = false;
      this.callAbort = null;
      this.gap = false;               // the stream dropped since its last news
      this.offline = false;           // the stream dropped at some time during the run
      this.stopWanted = false;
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
      if (!ours) this.note.textContent = "Started by another user or program.";
    }

    get settled() { return this.phase === "done" || this.phase === "refused"; }
    get going() { return this.phase === "starting" || this.phase === "running" || this.phase === "stopping"; }

    // The host as asked, what it resolved to, and the family when one was asked for.
    heading() {
      const address = this.address();
      this.titleNode.replaceChildren(this.k.title + " " + this.host);
      if (address && address !== this.host) this.titleNode.append(el("span", { class: "addr", text: " (" + address + ")" }));
      const asked = this.args.ProtocolVersion;
      if (asked && asked !== "Any") this.titleNode.append(el("span", { class: "addr", text: " · " + asked }));
    }

    setState(phase, text, tone) {
      this.phase = phase;
      this.stateNode.textContent = text;
      this.stateNode.className = "state" + (tone ? " " + tone : "");
      this.node.dataset.phase = phase;
      if (this.runId) this.node.dataset.runId = String(this.runId);
      this.tick();
      this.actionsFor();
    }

    tick() {
      const s = Math.round((Date.now() - this.started) / 1000);
      this.elapsedNode.textContent = this.going ? " · " + s + " s" : "";
    }

    heard() {
      this.news = Date.now();
      this.gap = false;
    }

    refusedWith(text) {
      this.setState("refused", "Not started: " + text, "bad");
    }

    // The buttons a card offers: Stop while it runs (its own runs only),
    // then Run again, Copy as text and Save as JSON; Ask again when its
    // result went missing.
    actionsFor() {
      const buttons = [];
      const button = (cls, text, fn, may) => {
        const b = el("button", { type: "button", class: cls, text });
        b.addEventListener("click", fn);
        if (may === false) {
          b.disabled = true;
          b.title = "This account may not do this.";
        }
        buttons.push(b);
      };
      if (this.going && this.ours) {
        button("stop", this.phase === "stopping" ? "Stopping…" : "Stop", () => this.stop(),
          granted(OBJECT, "Cancel") && this.phase !== "stopping");
      }
      if (this.phase === "missed") button("reload", "Ask again", () => this.askResult(true));
      if (this.settled || this.phase === "missed") {
        if (this.ours) button("again", "Run again", () => startRun(this.kind, this.args), granted(OBJECT, this.k.method));
        if (this.result || this.notes.length) {
          button("copy", "Copy as text", () => this.copy());
          button("save", "Save as JSON", () => this.save());
        }
      }
      this.actions.replaceChildren(...buttons);
    }

    // ---- the run's id ----

    // The id of this card's run: from the first progress of a run that fits,
    // or from the reply, which has the last word.
    learnId(id) {
      if (!id || this.runId === id) return;
      this.disown();
      const holder = runs.byId.get(id);
      this.runId = id;
      runs.byId.set(id, this);
      this.node.dataset.runId = String(id);
      if (holder && holder !== this) {
        // Shown as someone else's until now: this card takes what it saw.
        for (const p of holder.notes) this.progress(p);
        const set = holder.result;
        runs.drop(holder);
        if (set) this.finish(set);
      }
      if (this.stopWanted) this.cancel();
      runs.makeRoomForCall(0);
    }

    // It had taken another caller's run for its own: that run gets a card of
    // its own with what was seen of it, and this one starts over.
    disown() {
      const other = this.runId;
      if (!other) return;
      runs.byId.delete(other);
      this.runId = 0;
      delete this.node.dataset.runId;
      const theirs = runs.add(makeRun(this.kind, { [this.k.hostArg]: this.host }, false));
      theirs.learnId(other);
      for (const p of this.notes) theirs.progress(p);
      if (this.result) theirs.finish(this.result);
      this.notes = [];
      this.result = null;
      this.clear();
      // A Stop meant for its own run waits for that run's id.
      if (this.phase === "stopping") this.stopWanted = true;
      else this.setState("running", this.runningText(), "");
      this.node.open = true;
    }

    // ---- what the daemon says ----

    progress(p) {
      this.notes.push(p);
      this.heard();
      if (this.settled) return;
      if (p.X_DIAGNOSTICSD_HostAddress) this.liveAddress = String(p.X_DIAGNOSTICSD_HostAddress);
      this.onProgress(p);
      if (this.phase !== "stopping") this.setState("running", this.runningText(), "");
      this.heading();
    }

    finish(r) {
      if (this.result && runIdOf(this.result) === runIdOf(r) && this.settled) return;
      this.result = r;
      this.heard();
      clearTimeout(this.overdueTimer);
      this.onResult(r);
      const [text, tone] = this.outcome();
      this.setState("done", text, tone);
      this.note.textContent = this.ours ? "" : "Started by another user or program.";
      this.heading();
    }

    // ---- starting and stopping ----

    async send() {
      this.setState("running", this.runningText(), "");
      this.heading();
      runs.makeRoomForCall(1);
      this.callPending = true;
      this.callAbort = new AbortController();
      let r;
      try {
        r = await call(OBJECT, this.k.method, this.args,
          { limitMs: this.estimateMs() + OVERDUE_GRACE_MS, abort: this.callAbort });
      } catch (e) {
        this.callPending = false;
        return this.callFailed(e);
      }
      this.callPending = false;
      if (r.status !== 0 || !r.data) {
        // Refused at once: no run of its own, whatever it had taken for one.
        this.disown();
        this.refusedWith(r.status === 2 && this.args.Interface
          ? "invalid argument: the router may have no interface “" + this.args.Interface + "”."
          : statusWord(r.status) + ".");
        return;
      }
      this.learnId(runIdOf(r.data));
      this.finish(r.data);
    }

    callFailed(e) {
      if (e.kind === "detached") return this.expectEnd();
      if (e.kind === "denied") {
        if (!this.runId) this.refusedWith("this account may not " + this.k.what + ".");
        return refused();
      }
      if (e.kind === "missing") {
        if (!this.runId) this.refusedWith("the router's diagnostics service is not running.");
        return;
      }
      if (this.settled) return;
      // The web server gave up on the call, or the connection went: the run
      // goes on at the router, and the stream or asking by id brings its end.
      this.note.textContent = e.kind === "timeout"
        ? "The router's web server stopped waiting for the run; its results keep coming as they happen."
        : "The connection to the router was lost during the run.";
      this.expectEnd();
    }

    stop() {
      if (!this.going) return;
      this.stopWanted = true;
      this.setState("stopping", "Stopping…", "");
      if (this.runId) this.cancel();
    }

    async cancel() {
      this.stopWanted = false;
      let r;
      try {
        r = await call(OBJECT, "Cancel", { RunID: this.runId });
      } catch (e) {
        if (e.kind === "denied") refused();
        this.setState("running", this.runningText(), "");
        this.note.textContent = "Stopping failed: " + e.message + ".";
        return;
      }
      // The run's set went out before Cancel was answered (4: it had ended
      // already); the stream may bring it a moment later, asking brings it now.
      if (!this.settled && (r.status === 0 || r.status === 4)) this.askResult(false);
    }

    // ---- a result that may have gone by unseen ----

    streamDown() {
      if (this.settled) return;
      this.gap = this.offline = true;
    }

    // The stream is back: whatever of this run went by meanwhile, its
    // result set is asked for by the run's id. A card that does not know
    // its run's id yet has its call's reply still to come, or looks for a
    // set of its kind and host among the runs that began after its call.
    recover() {
      if (this.settled) return;
      if (this.runId) return this.askResult(false);
      if (this.ours && !this.callPending) return this.findResult();
    }

    async askResult(again) {
      if (!this.runId) return this.findResult();
      if (again) this.setState("running", "Asking the router for the result…", "");
      let r;
      try {
        r = await call(OBJECT, "X_DIAGNOSTICSD_Result", { RunID: this.runId });
      } catch (e) {
        if (e.kind === "denied") refused();
        if (again) this.missed("Asking again failed: " + e.message + ".");
        return;
      }
      if (r.status === 0 && r.data && !this.settled) {
        runs.seen(runIdOf(r.data));
        this.finish(r.data);
      } else if (r.status === 4 && again) {
        this.missed();
      } else if (r.status === 4) {
        this.expectEnd();
      }
    }

    // Asks for the sets of the runs that began after its call, one id after
    // the other from the highest id the page had seen, until as many in a
    // row as the daemon keeps are not there; of those of its kind and host
    // that fit its arguments, the newest is its run's. A run still going
    // is among the gaps: its end comes on the stream, now back.
    async findResult() {
      let misses = 0, best = null;
      for (let id = this.baseline + 1; misses < KEPT_RESULTS && !this.runId && !this.settled; id++) {
        if (runs.byId.has(id)) {
          misses = 0;
          continue;
        }
        let r;
        try {
          r = await call(OBJECT, "X_DIAGNOSTICSD_Result", { RunID: id });
        } catch (e) {
          return this.expectEnd();
        }
        if (r.status !== 0 || !r.data) {
          misses++;
          continue;
        }
        misses = 0;
        runs.seen(id);
        if (kindOfSet(r.data) === this.kind && hostOf(r.data) === this.host && this.fits(r.data)) best = { id, set: r.data };
      }
      if (best && !this.runId && !this.settled && !runs.byId.has(best.id)) {
        this.learnId(best.id);
        this.finish(best.set);
        return;
      }
      this.expectEnd();
    }

    // Once its run must be over, a card that has not heard its end asks
    // once more, and says so if the router no longer has it.
    expectEnd() {
      clearTimeout(this.overdueTimer);
      if (this.settled) return;
      const due = this.started + this.estimateMs() + OVERDUE_GRACE_MS - Date.now();
      this.overdueTimer = setTimeout(() => {
        if (this.settled || this.callPending) return;
        if (Date.now() - this.news < OVERDUE_GRACE_MS) return this.expectEnd();
        if (this.runId) this.askResult(true);
        else this.missed();
      }, Math.max(1000, due));
    }

    missed(why) {
      if (this.settled) return;
      this.setState("missed", this.offline ? "Result missed while offline" : "Result not received", "warn");
      this.sentence.textContent = (this.runId
        ? "The router no longer has this run's result: it keeps the last " + KEPT_RESULTS + "."
        : "The page could not tell which of the router's runs was this one.") + (why ? " " + why : "");
    }

    // ---- copying and saving ----

    async copy() {
      const ok = await copyText(this.report());
      this.note.textContent = ok ? "Copied as text." : "This browser did not allow copying.";
    }

    save() {
      const name = (this.kind + "-" + this.host + (this.runId ? "-run" + this.runId : "")).replace(/[^\w.-]+/g, "_");
      saveFile(name + ".json", JSON.stringify({
        object: OBJECT, method: this.k.method, arguments: this.args, result: this.result,
        progress: this.notes, saved: new Date().toISOString(),
      }, null, 2));
    }

    address() {
      const r = this.result;
      if (r && r.X_DIAGNOSTICSD_HostAddress) return String(r.X_DIAGNOSTICSD_HostAddress);
      if (r && r.Status === "Error_CannotResolveHostName") return "not resolved";
      return this.liveAddress || "";
    }

    longest(ms) {
      return Math.min(ms, limits.runMs) + 10000;   // and a name lookup before it
    }
  }

  // ---- ping -------------------------------------------------------------------

  class PingRun extends Run {
    constructor(args, ours) {
      super("ping", args, ours);
      this.count = num(args.NumberOfRepetitions) || 0;
      this.rows = el("tbody");
      this.table = el("div", { class: "scroll" }, el("table", { class: "probes" },
        el("caption", { class: "sr-only", text: "Probes to " + this.host }),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col", text: "Seq" }), el("th", { scope: "col", text: "From" }),
          el("th", { scope: "col", text: "Time" }), el("th", { scope: "col", text: "Result" }))),
        this.rows));
      this.summary = el("p", { class: "summary", hidden: "" });
      this.chart = svg("svg", { class: "chart", viewBox: "0 0 300 80", role: "img", preserveAspectRatio: "none" });
      this.chart.setAttribute("aria-label", "Probe times");
      this.legend = el("p", { class: "legend",
        text: "Bars: time of each answer on a log scale from 0.01 ms to 10 s, a line at each tenfold; a red stub is a probe without an answer." });
      // the sentence that explains the summary comes right after it
      this.body.append(this.table, this.summary, this.sentence, this.chart, this.legend);
      this.clear();
      this.setState("starting", "Running", "");
    }

    clear() {
      this.probes = new Map();
      this.rows.replaceChildren();
      this.table.hidden = true;
      this.summary.hidden = true;
      this.sentence.textContent = "";
      this.liveAddress = "";
      this.draw();
    }

    get waitS() { return (num(this.args.Timeout) || 1000) / 1000; }
    get v6() { return this.address().includes(":") || this.args.ProtocolVersion === "IPv6"; }

    estimateMs() {
      return this.longest((this.count || 3) * (num(this.args.Timeout) || 1000));
    }

    counts() {
      const seen = [...this.probes.values()];
      return { sent: seen.length, lost: seen.filter((p) => p.Status !== "Reply").length };
    }

    // A set this run could have given: every repetition for a complete run.
    fits(r) {
      const sent = num(r.SuccessCount) + num(r.FailureCount);
      return r.Status === "Complete" ? sent === this.count : sent <= this.count;
    }

    runningText() {
      if (!this.probes.size) return "Running: waiting for the first answer";
      const { sent, lost } = this.counts();
      return "Running: probe " + sent + (this.count ? " of " + this.count : "") + (lost ? ", " + lost + " lost" : "");
    }

    onProgress(p) {
      const seq = num(p.Repetition);
      this.probes.set(seq, p);
      if (p.Status === "Reply" && p.HostAddress && !this.liveAddress) this.liveAddress = String(p.HostAddress);
      this.row(seq, p);
      this.draw();
    }

    row(seq, p) {
      let result;
      if (!p) result = el("span", { text: "not received: the page was not connected" });
      else if (p.Status === "Reply") result = "reply";
      else if (p.Status === "NoReply") result = "no answer within " + this.waitS + " s";
      else if (!p.HostAddress) result = "could not be sent";
      else result = "an error message came back instead";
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

    onResult(r) {
      const ok = num(r.SuccessCount), failed = num(r.FailureCount), sent = ok + failed;
      for (let seq = 1; seq <= sent; seq++) if (!this.probes.has(seq)) this.row(seq, null);
      if (r.Status === "Error_CannotResolveHostName" && !this.probes.size) {
        this.table.hidden = true;
        this.summary.hidden = true;
        this.sentence.textContent = "“" + this.host + "” could not be resolved to an address, so no probe was sent.";
        this.draw();
        return;
      }
      if (sent > 0) {
        let text = ok + " of " + sent + " answered, " + failed + " lost (" + lossPercent(failed, sent) + " % loss)";
        if (ok > 0) {
          text += ", min/avg/max " + [r.MinimumResponseTimeDetailed, r.AverageResponseTimeDetailed,
            r.MaximumResponseTimeDetailed].map(ms3).join("/") + " ms";
        }
        this.summary.textContent = text;
        this.summary.hidden = false;
      }
      this.sentence.textContent = this.explanation(r);
      this.draw();
    }

    outcome() {
      const r = this.result;
      const ok = num(r.SuccessCount), failed = num(r.FailureCount), sent = ok + failed;
      switch (r.Status) {
        case "Complete":
          if (sent === 0) return ["Failed: no probe was sent", "bad"];
          if (ok === 0) return ["Failed: no probe was answered (100 % loss)", "bad"];
          if (failed === 0) return ["Complete: every probe answered", "ok"];
          return ["Complete: " + failed + " of " + sent + " probes lost (" + lossPercent(failed, sent) + " % loss)", "warn"];
        case "Canceled": return ["Stopped after " + plural(sent, "probe") + (this.count ? " of " + this.count : ""), ""];
        case "Error_CannotResolveHostName": return ["Failed: the name could not be resolved", "bad"];
        case "Error_NoRouteToHost": return ["Failed: no route to the host", "bad"];
        case "Error_Internal": return ["Failed: internal error in the router's diagnostics service", "bad"];
        case "Error_Other": return ["Failed: the probes do not fit this host's address family", "bad"];
        default: return ["Ended: " + String(r.Status || "unknown state"), "bad"];
      }
    }

    explanation(r) {
      const sent = num(r.SuccessCount) + num(r.FailureCount);
      const unseen = [];
      for (let seq = 1; seq <= sent; seq++) if (!this.probes.has(seq)) unseen.push(seq);
      let text = "";
      if (unseen.length) {
        const first = unseen[0], last = unseen[unseen.length - 1];
        text = "The page was not connected while " + (first === last ? "probe " + first : "probes " + first + "–" + last) +
          " ran; the summary counts them.";
      }
      if (r.Status === "Canceled" && this.count > sent) {
        text += (text ? " " : "") + plural(this.count - sent, "probe") + " of the " + this.count + " asked for " +
          (this.count - sent === 1 ? "was" : "were") + " not sent.";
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
      const n = Math.max(Math.max(...seqs), this.count, 10);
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

    // The shape of ping's own output: a line per probe, then its summary.
    report() {
      const r = this.result || {};
      const size = num(this.args.DataBlockSize) || 56;
      const address = this.address();
      const lines = ["PING " + this.host + (address && address !== this.host ? " (" + address + ")" : "") + ": " +
        size + " data bytes"];
      for (const seq of [...this.probes.keys()].sort((a, b) => a - b)) {
        const p = this.probes.get(seq);
        if (p.Status === "Reply") {
          lines.push((size + 8) + " bytes from " + p.HostAddress + ": icmp_seq=" + seq + " time=" +
            ms3(p.ResponseTimeDetailed) + " ms");
        } else if (p.Status === "NoReply") {
          lines.push("no answer yet for icmp_seq=" + seq);
        } else {
          lines.push(p.HostAddress ? "From " + p.HostAddress + " icmp_seq=" + seq + " error" : "icmp_seq=" + seq + " not sent");
        }
      }
      if (r.Status === "Error_CannotResolveHostName") return "ping: bad address '" + this.host + "'\n";
      const ok = this.result ? num(r.SuccessCount) : this.counts().sent - this.counts().lost;
      const sent = this.result ? ok + num(r.FailureCount) : this.counts().sent;
      lines.push("", "--- " + this.host + " ping statistics ---",
        sent + " packets transmitted, " + ok + " received, " + lossPercent(sent - ok, sent) + "% packet loss");
      if (ok > 0 && this.result) {
        lines.push("rtt min/avg/max = " + [r.MinimumResponseTimeDetailed, r.AverageResponseTimeDetailed,
          r.MaximumResponseTimeDetailed].map(ms3).join("/") + " ms");
      }
      return lines.join("\n") + "\n";
    }
  }

  // ---- traceroute -----------------------------------------------------------------

  class TraceRun extends Run {
    constructor(args, ours) {
      super("trace", args, ours);
      this.tbody = el("tbody");
      const ticks = el("div", { class: "scale", "aria-hidden": "true" });
      for (const [label, at] of HOP_TICKS) {
        const tick = el("span", { text: label });
        if (at >= 1) tick.style.right = "0";
        else tick.style.left = 100 * at + "%";
        ticks.append(tick);
      }
      this.table = el("div", { class: "scroll" }, el("table", { class: "hops" },
        el("caption", { class: "sr-only", text: "Hops of the trace to " + this.host }),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col", text: "Hop" }), el("th", { scope: "col", text: "Name" }),
          el("th", { scope: "col", text: "Address" }), el("th", { scope: "col", text: "Times" }),
          el("th", { scope: "col", text: "Answer" }),
          el("th", { scope: "col", class: "barcol", title: "Mean time of the hop's answers, on a log scale from 0.1 ms to 10 s" },
            "Time (log scale)", ticks))),
        this.tbody));
      this.body.append(this.table);
      this.clear();
      this.setState("starting", "Running", "");
    }

    clear() {
      this.hops = new Map();
      this.rowsByHop = new Map();
      this.tbody.replaceChildren();
      this.table.hidden = true;
      this.sentence.textContent = "";
      this.liveAddress = "";
    }

    get tries() { return num(this.args.NumberOfTries) || 3; }
    get maxHops() { return num(this.args.MaxHopCount) || 30; }
    get lastHop() { return Math.max(0, ...this.hops.keys()); }
    get v6() {
      return this.address().includes(":") || this.args.ProtocolVersion === "IPv6" ||
        [...this.hops.values()].some((h) => String(h.address).includes(":"));
    }

    estimateMs() {
      // every try of every hop, and the wait for the hops' names after
      return this.longest(this.maxHops * this.tries * (num(this.args.Timeout) || 5000) + 2000);
    }

    runningText() {
      return this.hops.size ? "Running: " + plural(this.hops.size, "hop") + " so far" : "Running: waiting for hop 1";
    }

    fits(r) {
      const hops = r.RouteHops || [];
      return hops.length <= this.maxHops && hops.every((h) => String(h.RTTimes).split(",").length === this.tries);
    }

    onProgress(h) {
      const n = num(h.HopNumber);
      this.hops.set(n, { number: n, name: h.Host, address: h.HostAddress, code: num(h.ErrorCode), times: h.RTTimes });
      this.render();
    }

    onResult(r) {
      // The set is the record; hops seen live stay where it lists none (a
      // trace that ended in an error).
      (r.RouteHops || []).forEach((h, i) => {
        this.hops.set(i + 1, { number: i + 1, name: h.Host, address: h.HostAddress, code: num(h.ErrorCode),
          times: h.RTTimes });
      });
      if (r.Status === "Error_CannotResolveHostName" && !this.hops.size) {
        this.table.hidden = true;
        this.sentence.textContent = "“" + this.host + "” could not be resolved to an address, so nothing was traced.";
      } else {
        this.sentence.textContent = "";
      }
      this.render();
    }

    outcome() {
      const r = this.result;
      const hops = (r.RouteHops || []).length || this.hops.size;
      switch (r.Status) {
        case "Complete": return ["Complete: reached in " + plural(hops, "hop"), "ok"];
        case "Error_MaxHopCountExceeded":
          return ["Failed: no answer from the destination within " + plural(this.maxHops, "hop"), "bad"];
        case "Error_CannotResolveHostName": return ["Failed: the name could not be resolved", "bad"];
        case "Error_NoRouteToHost":
          return ["Failed: no route to the host" + (hops ? " beyond hop " + hops : ""), "bad"];
        case "Canceled": return ["Stopped after " + plural(hops, "hop"), ""];
        case "Error_Internal": return ["Failed: internal error in the router's diagnostics service", "bad"];
        default: return ["Ended: " + String(r.Status || "unknown state"), "bad"];
      }
    }

    // Which node answered how: the destination ends a complete trace with
    // port unreachable, a node on the way ends one without a route with its
    // unreachable; every other answer is "time exceeded".
    kindOf(h) {
      const r = this.result;
      const last = h.number === this.lastHop;
      if (r && r.Status === "Error_NoRouteToHost" && last) return "unreachable";
      if (r && r.Status === "Complete" && last) return "destination";
      if (!r && h.code === (this.v6 ? 4 : 3)) return "destination";
      if (!r && h.code !== 0) return "unreachable";
      return "transit";
    }

    answer(h) {
      const v6 = this.v6;
      const kind = this.kindOf(h);
      if (kind === "transit") return icmpWords(v6, v6 ? 3 : 11, 0);
      const w = icmpWords(v6, v6 ? 1 : 3, h.code);
      if (kind === "destination") w.text += ": the destination";
      return w;
    }

    // Rows are made once per hop and kept, so that a screen reader hears
    // each hop once; a row changes only when its hop does.
    render() {
      const hops = [...this.hops.values()].sort((a, b) => a.number - b.number);
      if (hops.length) this.table.hidden = false;
      for (const h of hops) {
        const sig = JSON.stringify([h.name, h.address, h.code, h.times, this.kindOf(h)]);
        const row = this.rowsByHop.get(h.number);
        if (row && row.dataset.sig === sig) continue;
        const fresh = this.row(h);
        fresh.dataset.sig = sig;
        if (row) row.replaceWith(fresh);
        else this.tbody.insertBefore(fresh, [...this.tbody.rows].find((r) => Number(r.dataset.hop) > h.number) || null);
        this.rowsByHop.set(h.number, fresh);
      }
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

    // traceroute's own lines: the number, who answered, each try's time.
    report() {
      const address = this.address();
      const lines = ["traceroute to " + this.host + (address && address !== this.host ? " (" + address + ")" : "") +
        ", " + this.maxHops + " hops max"];
      for (const h of [...this.hops.values()].sort((a, b) => a.number - b.number)) {
        const times = String(h.times || "").split(",").filter((t) => t !== "");
        let line = padLeft(h.number, 2) + "  ";
        if (!h.address) {
          line += (times.length ? times : ["0"]).map(() => "*").join(" ");
        } else {
          line += (h.name || h.address) + " (" + h.address + ")  " +
            times.map((t) => (Number(t) > 0 ? t + " ms" : "*")).join("  ");
          if (this.kindOf(h) === "unreachable") {
            const mark = (this.v6 ? MARK6 : MARK4)[h.code];
            line += " " + (mark || "!<" + h.code + ">");
          }
        }
        lines.push(line);
      }
      if (this.result && this.result.Status === "Error_CannotResolveHostName") {
        return "traceroute: bad address '" + this.host + "'\n";
      }
      return lines.join("\n") + "\n";
    }
  }

  // ---- DNS lookup --------------------------------------------------------------

  const LOOKUP_WORDS = {
    Success: "found",
    Error_HostNameNotResolved: "no such name",
    Error_Timeout: "no answer in time",
    Error_DNSServerNotAvailable: "the server could not be reached",
    Error_Other: "the server failed to answer",
  };

  class LookupRun extends Run {
    constructor(args, ours) {
      super("lookup", args, ours);
      this.count = num(args.NumberOfRepetitions) || 1;
      this.tbody = el("tbody");
      this.table = el("div", { class: "scroll" }, el("table", { class: "lookups" },
        el("caption", { class: "sr-only", text: "Lookups of " + this.host }),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col", text: "#" }), el("th", { scope: "col", text: "Result" }),
          el("th", { scope: "col", text: "Answer" }), el("th", { scope: "col", text: "Name" }),
          el("th", { scope: "col", text: "Addresses" }), el("th", { scope: "col", text: "Time" }))),
        this.tbody));
      this.summary = el("p", { class: "summary", hidden: "" });
      this.body.append(this.table, this.summary);
      this.clear();
      this.setState("starting", "Running", "");
    }

    clear() {
      this.rows = new Map();
      this.tbody.replaceChildren();
      this.table.hidden = true;
      this.summary.hidden = true;
      this.sentence.textContent = "";
    }

    estimateMs() {
      return this.longest(this.count * (num(this.args.Timeout) || 5000));
    }

    runningText() {
      return this.rows.size ? "Running: lookup " + this.rows.size + " of " + this.count : "Running: asking the server";
    }

    fits(r) {
      const n = (r.Result || []).length;
      return r.Status === "Complete" ? n === this.count : n <= this.count;
    }

    onProgress(p) {
      this.put(num(p.Repetition) || this.rows.size + 1, p);
    }

    put(n, row) {
      this.rows.set(n, row);
      const ok = row.Status === "Success";
      const addresses = String(row.IPAddresses || "").split(",").filter(Boolean);
      const tr = el("tr", { class: ok ? "lookup" : "lookup lost", "data-seq": String(n) },
        el("td", { text: String(n) }),
        el("td", {}, el("span", { text: LOOKUP_WORDS[row.Status] || String(row.Status), title: String(row.Status) })),
        el("td", { text: row.AnswerType === "Authoritative" ? "authoritative"
          : row.AnswerType === "NonAuthoritative" ? "not authoritative" : "—" }),
        el("td", { text: row.HostNameReturned || "—" }),
        el("td", { class: "addresses" }, ...(addresses.length ? addresses.map((a) => el("div", { text: a })) : ["—"])),
        el("td", { text: num(row.ResponseTime) ? row.ResponseTime + " ms" : "—" }));
      const old = [...this.tbody.rows].find((r) => Number(r.dataset.seq) === n);
      if (old) old.replaceWith(tr);
      else this.tbody.insertBefore(tr, [...this.tbody.rows].find((r) => Number(r.dataset.seq) > n) || null);
      this.table.hidden = false;
    }

    onResult(r) {
      (r.Result || []).forEach((row, i) => this.put(i + 1, row));
      const n = (r.Result || []).length;
      if (n) {
        this.summary.textContent = num(r.SuccessCount) + " of " + plural(n, "lookup") + " found the name";
        this.summary.hidden = false;
      }
      if (r.Status === "Error_DNSServerNotResolved") {
        this.sentence.textContent = "The DNS server “" + (this.args.DNSServer || "") + "” could not be resolved to an address, so nothing was asked.";
      }
    }

    address() {
      const r = this.result;
      const server = (r && r.X_DIAGNOSTICSD_DNSServer) || this.args.DNSServer ||
        ([...this.rows.values()].find((x) => x.DNSServerIP) || {}).DNSServerIP;
      return server ? "server " + server : "";
    }

    outcome() {
      const r = this.result;
      const rows = r.Result || [];
      const ok = num(r.SuccessCount);
      switch (r.Status) {
        case "Complete": {
          if (rows.length && ok === rows.length) return ["Complete: found in every lookup", "ok"];
          if (ok > 0) return ["Complete: " + (rows.length - ok) + " of " + plural(rows.length, "lookup") + " failed", "warn"];
          const first = rows.find((x) => x.Status !== "Success");
          return ["Failed: " + (first ? LOOKUP_WORDS[first.Status] || first.Status : "no lookup was made"), "bad"];
        }
        case "Canceled": return ["Stopped after " + plural(rows.length, "lookup"), ""];
        case "Error_DNSServerNotResolved": return ["Failed: the DNS server's name could not be resolved", "bad"];
        case "Error_Internal": return ["Failed: internal error in the router's diagnostics service", "bad"];
        default: return ["Ended: " + String(r.Status || "unknown state"), "bad"];
      }
    }

    // nslookup's shape: the server, then per lookup the name and addresses.
    report() {
      const rows = [...this.rows.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
      const server = (rows.find((x) => x.DNSServerIP) || {}).DNSServerIP ||
        (this.result && this.result.X_DIAGNOSTICSD_DNSServer) || "";
      const lines = ["Server:\t\t" + server, "Address:\t" + server + "#53"];
      rows.forEach((row, i) => {
        lines.push("", (rows.length > 1 ? "Lookup " + (i + 1) + ": " : "") +
          (row.Status === "Success" ? (row.AnswerType === "Authoritative" ? "authoritative answer" : "non-authoritative answer") +
            " in " + row.ResponseTime + " ms:" : ""));
        if (row.Status === "Success") {
          lines.push("Name:\t" + row.HostNameReturned);
          for (const a of String(row.IPAddresses || "").split(",").filter(Boolean)) lines.push("Address: " + a);
        } else if (row.Status === "Error_HostNameNotResolved") {
          lines.push("** server can't find " + (row.HostNameReturned || this.host) + ": NXDOMAIN");
        } else if (row.Status === "Error_Timeout") {
          lines.push(";; connection timed out; no servers could be reached");
        } else {
          lines.push("** " + (LOOKUP_WORDS[row.Status] || row.Status) + " for " + this.host);
        }
      });
      return lines.filter((l, i, all) => !(l === "" && all[i + 1] === "")).join("\n") + "\n";
    }
  }

  // ---- path monitor --------------------------------------------------------------

  class PathRun extends Run {
    constructor(args, ours) {
      super("path", args, ours);
      this.cycles = num(args.Cycles) || 10;
      this.tbody = el("tbody");
      this.table = el("div", { class: "scroll" }, el("table", { class: "path" },
        el("caption", { class: "sr-only", text: "Hops of the path to " + this.host }),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col", text: "Hop" }), el("th", { scope: "col", text: "Host" }),
          el("th", { scope: "col", class: "losscol", text: "Loss" }), el("th", { scope: "col", text: "Sent" }),
          el("th", { scope: "col", text: "Last (ms)" }), el("th", { scope: "col", text: "Avg" }),
          el("th", { scope: "col", text: "Best" }), el("th", { scope: "col", text: "Worst" }),
          el("th", { scope: "col", text: "StDev" }),
          el("th", { scope: "col", title: "The hop's last answers, each cycle one point; a red mark is a lost probe" },
            "Latency"))),
        this.tbody));
      this.body.append(this.table, this.sentence);
      this.clear();
      this.setState("starting", "Running", "");
    }

    clear() {
      this.hops = [];
      this.history = new Map();  // hop number -> [{cycle, us | null}]
      this.counted = new Map();  // hop number -> {sent, received} at the last cycle seen
      this.cycle = 0;
      this.tbody.replaceChildren();
      this.table.hidden = true;
      this.sentence.textContent = "";
    }

    estimateMs() {
      return this.longest(this.cycles * (num(this.args.Interval) || 1000) + (num(this.args.Timeout) || 3000));
    }

    runningText() {
      return this.cycle ? "Running: cycle " + this.cycle + " of " + this.cycles : "Running: finding the path";
    }

    fits(r) {
      return r.Status === "Complete" ? num(r.Cycles) === this.cycles : num(r.Cycles) <= this.cycles;
    }

    onProgress(c) {
      this.cycle = Math.max(this.cycle, num(c.Cycle));
      this.takeTable(c.Hops || [], num(c.Cycle));
    }

    onResult(r) {
      this.cycle = Math.max(this.cycle, num(r.Cycles));
      if (Array.isArray(r.Hops) && r.Hops.length) this.takeTable(r.Hops, 0);
      if (r.Status === "Error_CannotResolveHostName") {
        this.sentence.textContent = "“" + this.host + "” could not be resolved to an address, so nothing was probed.";
      }
    }

    // A cycle's table: each hop's counters and the point its sparkline
    // gains (the last answer when it answered this cycle, else a loss).
    takeTable(hops, cycle) {
      this.hops = hops;
      for (const h of hops) {
        const n = num(h.HopNumber);
        const before = this.counted.get(n) || { sent: 0, received: 0 };
        const series = this.history.get(n) || [];
        if (cycle && num(h.Sent) > before.sent) {
          const answered = num(h.Received) > before.received;
          series.push(answered ? num(h.Last) : null);
          while (series.length > SPARK_SAMPLES) series.shift();
        }
        this.history.set(n, series);
        this.counted.set(n, { sent: num(h.Sent), received: num(h.Received) });
      }
      this.render();
      this.sentence.textContent = this.diagnosis();
    }

    render() {
      const rows = this.hops.map((h) => {
        const n = num(h.HopNumber);
        const loss = Number(h.Loss || 0);
        const silent = !num(h.Received);
        const lossClass = loss >= 100 ? "loss all" : loss > 0 ? "loss some" : "loss none";
        return el("tr", { class: silent ? "pathhop silent" : "pathhop", "data-hop": String(n) },
          el("td", { text: String(n) }),
          el("td", silent || !h.HostAddress ? { text: silent ? "no answer" : h.Host } : { text: h.Host || h.HostAddress, title: h.HostAddress }),
          el("td", { class: lossClass }, el("strong", { text: loss.toFixed(1) + " %" })),
          el("td", { text: String(num(h.Sent)) }),
          el("td", { text: silent ? "—" : msFigure(h.Last) }),
          el("td", { text: silent ? "—" : msFigure(h.Average) }),
          el("td", { text: silent ? "—" : msFigure(h.Best) }),
          el("td", { text: silent ? "—" : msFigure(h.Worst) }),
          el("td", { text: silent ? "—" : msFigure(h.StdDev) }),
          el("td", { class: "sparkcol" }, this.spark(n)));
      });
      this.tbody.replaceChildren(...rows);
      this.table.hidden = !rows.length;
    }

    // The hop's answers as a line, on its own scale from its best to its
    // worst in the window; a lost probe is a red tick at the bottom.
    spark(n) {
      const series = this.history.get(n) || [];
      const w = 80, h = 20;
      const s = svg("svg", { class: "spark", viewBox: "0 0 " + w + " " + h, width: w, height: h, role: "img" });
      const got = series.filter((v) => v !== null);
      const lo = Math.min(...got), hi = Math.max(...got);
      s.setAttribute("aria-label", got.length
        ? plural(got.length, "answer") + " from " + ms(lo) + " to " + ms(hi) + (got.length < series.length ? ", " + plural(series.length - got.length, "loss", "losses") : "")
        : series.length ? "no answers" : "no cycle yet");
      // the points spread over the width, at least ten places wide
      const step = w / (Math.max(series.length, 10) - 1);
      const y = (v) => (hi > lo ? h - 2 - ((v - lo) / (hi - lo)) * (h - 4) : h / 2);
      let points = [];
      const lines = [];
      series.forEach((v, i) => {
        const x = (i * step).toFixed(1);
        if (v === null) {
          if (points.length) lines.push(points);
          points = [];
          s.append(svg("line", { x1: x, y1: h, x2: x, y2: h - 5, class: "lost" }));
        } else {
          points.push(x + "," + y(v).toFixed(1));
        }
      });
      if (points.length) lines.push(points);
      for (const p of lines) {
        if (p.length === 1) {
          const [x, yy] = p[0].split(",");
          s.append(svg("circle", { cx: x, cy: yy, r: 1.5, class: "dot" }));
        } else {
          s.append(svg("polyline", { points: p.join(" "), class: "line" }));
        }
      }
      return s;
    }

    // Loss at a node on the way that the nodes behind it do not show is the
    // node's own limit on answers (ICMP rate limits), not loss of the path.
    // A node that never answers says nothing about the path either.
    diagnosis() {
      const hops = this.hops.filter((h) => num(h.Sent) > 0);
      if (hops.length < 2) return "";
      const lossOf = (h) => Number(h.Loss || 0);
      const last = hops[hops.length - 1];
      const name = (h) => "hop " + num(h.HopNumber) + (num(h.Received) ? " (" + (h.Host || h.HostAddress) + ")" : "");
      const and = (list) => (list.length === 1 ? list[0] : list.slice(0, -1).join(", ") + " and " + list[list.length - 1]);
      const upper = (text) => text[0].toUpperCase() + text.slice(1);
      if (lossOf(last) === 0) {
        const limited = hops.slice(0, -1).filter((h) => lossOf(h) > 0);
        if (!limited.length) return "";
        const one = limited.length === 1;
        return upper(and(limited.map((h) => name(h) + (num(h.Received) ? " loses answers" : " does not answer")))) +
          ", but the hops after " + (one ? "it" : "them") + " lose none: " +
          (one ? "this router limits its answers" : "these routers limit their answers") + "; the path is fine.";
      }
      // The destination's loss starts where every hop from there on that
      // answers at all loses too.
      let from = hops.length - 1;
      while (from > 0 && lossOf(hops[from - 1]) > 0 && num(hops[from - 1].Received) > 0) from--;
      const share = "The destination loses " + lossOf(last).toFixed(1) + " % of the probes";
      if (from === hops.length - 1) {
        return share + "; the hops before it do not show that loss, so it is at the destination or on its last link.";
      }
      return share + "; the loss starts at " + name(hops[from]) + " and carries on to the end of the path.";
    }

    outcome() {
      const r = this.result;
      const last = this.hops[this.hops.length - 1];
      const loss = last ? Number(last.Loss || 0) : 0;
      switch (r.Status) {
        case "Complete":
          if (!last) return ["Failed: no hop answered", "bad"];
          if (loss >= 100) return ["Complete: " + plural(num(r.Cycles), "cycle") + ", the destination did not answer", "bad"];
          return ["Complete: " + plural(num(r.Cycles), "cycle") + ", " + loss.toFixed(1) + " % loss at the destination",
            loss > 0 ? "warn" : "ok"];
        case "Canceled": return ["Stopped after " + plural(num(r.Cycles) || this.cycle, "cycle"), ""];
        case "Error_CannotResolveHostName": return ["Failed: the name could not be resolved", "bad"];
        case "Error_NoRouteToHost": return ["Failed: no route to the host", "bad"];
        case "Error_Internal": return ["Failed: internal error in the router's diagnostics service", "bad"];
        default: return ["Ended: " + String(r.Status || "unknown state"), "bad"];
      }
    }

    // mtr's report.
    report() {
      const lines = ["Start: " + new Date(this.started).toISOString(),
        "HOST: " + pad(location.hostname || "router", 28) + " Loss%   Snt   Last   Avg  Best  Wrst StDev"];
      for (const h of this.hops) {
        const silent = !num(h.Received);
        lines.push(padLeft(num(h.HopNumber), 3) + ".|-- " + pad(silent ? "???" : h.Host || h.HostAddress, 28) + " " +
          padLeft(Number(h.Loss || 0).toFixed(1) + "%", 5) + " " + padLeft(num(h.Sent), 5) + " " +
          [h.Last, h.Average, h.Best, h.Worst, h.StdDev].map((v, i) => padLeft(ms1(v), i ? 5 : 6)).join(" "));
      }
      return lines.join("\n") + "\n";
    }
  }

  function makeRun(kind, args, ours) {
    if (kind === "ping") return new PingRun(args, ours);
    if (kind === "trace") return new TraceRun(args, ours);
    if (kind === "lookup") return new LookupRun(args, ours);
    return new PathRun(args, ours);
  }

  // ---- which card a notification belongs to -------------------------------------

  const runs = {
    list: [],
    byId: new Map(),

    add(run) {
      this.list.push(run);
      // Newest first; older cards fold to their one-line summary (one
      // started elsewhere leaves the runs still going open).
      for (const other of this.list) {
        if (other !== run && other.kind === run.kind && (run.ours || !other.going)) other.node.open = false;
      }
      $(run.kind + "-runs").prepend(run.node);
      const mine = this.list.filter((r) => r.kind === run.kind);
      for (const old of mine.slice(0, Math.max(0, mine.length - CARDS_KEPT))) if (!old.going) this.drop(old);
      if (run.ours) run.node.scrollIntoView({ block: "nearest" });
      return run;
    },

    drop(run) {
      run.node.remove();
      clearTimeout(run.overdueTimer);
      this.list = this.list.filter((r) => r !== run);
      if (run.runId && this.byId.get(run.runId) === run) this.byId.delete(run.runId);
    },

    seen(id) {
      if (id > page.maxRunId) page.maxRunId = id;
    },

    // An own card still without its run's id that this run fits: same kind
    // and host, begun after the card's call went out. Live, only a run's
    // first progress starts a claim (a run already going when the page
    // called is someone else's); after a gap in the stream, any progress.
    // A notification without the host can only be claimed by the one card
    // of its kind that waits. A result set must fit the card's arguments.
    claimant(kind, data, any) {
      const id = runIdOf(data), host = hostOf(data);
      const first = num(data[KINDS[kind].step]) === 1;
      const waiting = this.list.filter((r) => r.ours && r.kind === kind && !r.runId && !r.settled &&
        r.phase !== "refused" && id > r.baseline && (any || first || r.offline) && (!any || r.fits(data)));
      const fits = host === null ? (waiting.length === 1 ? waiting : []) : waiting.filter((r) => r.host === host);
      return fits[0] || null;
    },

    progress(kind, data) {
      const id = runIdOf(data);
      if (!id) return;
      this.seen(id);
      let run = this.byId.get(id);
      if (!run) {
        run = this.claimant(kind, data, false);
        if (run) run.learnId(id);
      }
      if (!run) {
        run = this.add(makeRun(kind, { [KINDS[kind].hostArg]: hostOf(data) || "" }, false));
        run.learnId(id);
      }
      if (run.kind === kind) run.progress(data);
    },

    result(kind, data) {
      const id = runIdOf(data);
      if (!id) return;
      this.seen(id);
      let run = this.byId.get(id);
      if (run && run.ours && !run.fits(data)) {
        // Its set shows the run was another caller's: the card that took it
        // hands it on and waits for its own.
        run.disown();
        run = this.byId.get(id);
      }
      run = run || this.claimant(kind, data, true);
      if (!run) {
        run = this.add(makeRun(kind, { [KINDS[kind].hostArg]: hostOf(data) || "" }, false));
      }
      run.learnId(id);
      if (run.kind === kind) run.finish(data);
    },

    // At most OPEN_RUN_CALLS calls stay open, less the room asked for: a
    // call about to go out, or none when a run has learnt its id.
    makeRoomForCall(room) {
      const open = this.list.filter((r) => r.callPending);
      let count = open.length;
      for (const r of open) {
        if (count + room <= OPEN_RUN_CALLS) break;
        if (r.runId && r.callAbort) {
          r.callAbort.abort();
          count--;
        }
      }
    },

    streamDown() {
      for (const r of this.list) r.streamDown();
    },

    streamBack() {
      for (const r of this.list) if (r.gap) r.recover();
    },

    tick() {
      for (const r of this.list) if (r.going) r.tick();
    },
  };

  // ---- starting runs ---------------------------------------------------------------

  function fieldError(id, text) {
    showBanner(text, "info", "field");
    $(id).focus();
  }

  const intIn = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
  // The kernel's rule for a device name.
  const deviceName = (v) => v === "" || (v.length <= 15 && !/[\s/:]/.test(v) && v !== "." && v !== "..");

  function hostField(id, what) {
    const host = $(id).value.trim();
    if (!host || /[\s\x00-\x1f]/.test(host) || host.startsWith("-")) {
      fieldError(id, "Enter one " + what + ".");
      return null;
    }
    return host;
  }

  function interfaceField(id, args) {
    const iface = $(id).value.trim();
    if (!deviceName(iface)) {
      fieldError(id, "An interface is a device name of the router: at most 15 characters, without blanks, “/” or “:”.");
      return false;
    }
    if (iface) args.Interface = iface;
    return true;
  }

  // Each form's fields as the method's arguments, or null (the banner says why).
  const READ = {
    ping() {
      const Host = hostField("ping-host", "host name or address");
      if (!Host) return null;
      const args = { Host };
      const proto = $("ping-proto").value;
      if (proto !== "Any") args.ProtocolVersion = proto;
      const count = Number($("ping-count").value), size = Number($("ping-size").value), dscp = Number($("ping-dscp").value);
      const wait = Number($("ping-wait").value);
      const maxSize = proto === "IPv6" ? limits.size6 : limits.size4;
      const maxWait = Math.floor(limits.timeoutMs / 1000);
      if (!intIn(count, 1, limits.repetitions)) return fieldError("ping-count", "Count is 1 to " + limits.repetitions + ".");
      if (!intIn(wait, 1, maxWait)) return fieldError("ping-wait", "The wait is 1 to " + maxWait + " seconds.");
      if (!intIn(size, 1, maxSize)) return fieldError("ping-size", "Size is 1 to " + maxSize + " bytes" + (proto === "IPv6" ? "." : " (IPv6 alone: up to " + limits.size6 + ")."));
      if (!intIn(dscp, 0, 63)) return fieldError("ping-dscp", "DSCP is 0 to 63.");
      Object.assign(args, { NumberOfRepetitions: count, DataBlockSize: size, Timeout: wait * 1000 });
      if (dscp) args.DSCP = dscp;
      return interfaceField("ping-iface", args) ? args : null;
    },
    trace() {
      const Host = hostField("trace-host", "host name or address");
      if (!Host) return null;
      const args = { Host };
      const proto = $("trace-proto").value;
      if (proto !== "Any") args.ProtocolVersion = proto;
      const tries = Number($("trace-tries").value), hops = Number($("trace-hops").value), wait = Number($("trace-wait").value);
      const maxWait = Math.floor(limits.timeoutMs / 1000);
      if (!intIn(tries, 1, limits.tries)) return fieldError("trace-tries", "Tries per hop are 1 to " + limits.tries + ".");
      if (!intIn(hops, 1, limits.hops)) return fieldError("trace-hops", "Max hops is 1 to " + limits.hops + ".");
      if (!intIn(wait, 1, maxWait)) return fieldError("trace-wait", "The wait is 1 to " + maxWait + " seconds.");
      Object.assign(args, { NumberOfTries: tries, MaxHopCount: hops, Timeout: wait * 1000 });
      return interfaceField("trace-iface", args) ? args : null;
    },
    lookup() {
      const HostName = hostField("lookup-host", "host name");
      if (!HostName) return null;
      const args = { HostName };
      const server = $("lookup-server").value.trim();
      if (/[\s\x00-\x1f]/.test(server) || server.startsWith("-")) return fieldError("lookup-server", "Enter one server name or address, or leave it empty for the router's own.");
      if (server) args.DNSServer = server;
      const count = Number($("lookup-count").value);
      if (!intIn(count, 1, 100)) return fieldError("lookup-count", "Repetitions are 1 to 100.");
      args.NumberOfRepetitions = count;
      return interfaceField("lookup-iface", args) ? args : null;
    },
    path() {
      const Host = hostField("path-host", "host name or address");
      if (!Host) return null;
      const args = { Host };
      const proto = $("path-proto").value;
      if (proto !== "Any") args.ProtocolVersion = proto;
      const cycles = Number($("path-cycles").value), hops = Number($("path-hops").value);
      const interval = Math.round(Number($("path-interval").value) * 1000);
      if (!intIn(cycles, 1, 1000)) return fieldError("path-cycles", "Cycles are 1 to 1000.");
      if (!intIn(interval, 100, 60000)) return fieldError("path-interval", "A cycle every 0.1 to 60 seconds.");
      if (!intIn(hops, 1, limits.hops)) return fieldError("path-hops", "Max hops is 1 to " + limits.hops + ".");
      Object.assign(args, { Cycles: cycles, Interval: interval, MaxHopCount: hops, Protocol: $("path-probe").value });
      return interfaceField("path-iface", args) ? args : null;
    },
  };

  async function startRun(kind, args) {
    clearBanner("field");
    if (!(await ensureLive())) return;
    const button = $(kind + "-start");
    button.disabled = true;
    // Several runs may go at once: the button is back once the call is out.
    setTimeout(() => { button.disabled = false; }, 300);
    const run = runs.add(makeRun(kind, args, true));
    run.send();
    return run;
  }

  function onSubmit(kind) {
    return (ev) => {
      ev.preventDefault();
      const args = READ[kind]();
      if (args) startRun(kind, args);
    };
  }

  // ---- start-up ---------------------------------------------------------------

  function init() {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    $("banner-close").addEventListener("click", () => clearBanner());
    for (const kind of Object.keys(KINDS)) {
      $(kind + "-form").addEventListener("submit", onSubmit(kind));
      $(kind + "-form").addEventListener("input", () => clearBanner("field"));
    }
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
