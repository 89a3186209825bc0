"use strict";
// The workbench page: polls the JSON API and redraws what changed.

const POLL_MS = 1000;
const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                "#8c564b", "#e377c2", "#17becf"];
const SERIES_MAX = 8;
const $ = (id) => document.getElementById(id);
let selected = null;
let lastRecords = "";
let lastReports = "";

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) {
    e.append(c instanceof Node ? c : document.createTextNode(
      c === null || c === undefined ? "" : String(c)));
  }
  return e;
}

async function get(path) {
  const r = await fetch(path, {cache: "no-store"});
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}

function clock(t) {
  return new Date(t * 1000).toTimeString().slice(0, 8);
}

function statusClass(s) {
  return s ? "s" + String(s)[0] : "";
}

async function pollRecords() {
  const q = new URLSearchParams({status: $("status-filter").value,
                                 uri: $("uri-filter").value, limit: "300"});
  const doc = await get("/api/records?" + q);
  const key = JSON.stringify(doc.records) + selected;
  if (key === lastRecords) return;
  lastRecords = key;
  const rows = doc.records.map((r) => {
    const flags = [];
    if (r.truncated.request) flags.push(el("span", {class: "flag"}, "req cut"));
    if (r.truncated.response) flags.push(el("span", {class: "flag"},
                                            "resp cut"));
    const tr = el("tr", {class: "record" + (r.malformed ? " malformed" : "")
                           + (r.id === selected ? " selected" : ""),
                         "data-id": r.id, "data-status": r.status},
      el("td", {}, r.id), el("td", {}, clock(r.time)),
      el("td", {}, r.malformed ? "MALFORMED " + r.form : r.form),
      el("td", {}, r.method), el("td", {class: "uri"}, r.uri),
      el("td", {class: "status " + statusClass(r.status)}, r.status),
      el("td", {}, r.client), el("td", {}, r.latency_ms),
      el("td", {}, r.request_size + "/" + r.response_size + " B", ...flags));
    if (r.malformed) tr.title = r.problems.join("\n");
    tr.addEventListener("click", () => openRecord(r.id));
    return tr;
  });
  $("record-rows").replaceChildren(...rows);
}

function headerRows(pairs) {
  return pairs.map(([n, v]) => el("tr", {}, el("td", {}, n), el("td", {}, v)));
}

function bodyText(b) {
  if (b.size === 0) return "(empty)";
  const text = b.text !== undefined ? b.text
    : "(not printable, base64)\n" + b.base64;
  return text + (b.clipped ? "\n... (clipped)" : "");
}

async function openRecord(id) {
  const r = await get("/api/records/" + id);
  selected = id;
  lastRecords = "";
  $("detail").hidden = false;
  $("detail").dataset.id = id;
  $("detail-id").textContent = "#" + id + " " + r.form + " via " + r.role;
  $("detail-problems").replaceChildren(
    ...r.problems.map((p) => el("div", {class: "problem"}, "MALFORMED: " + p)),
    ...r.notes.map((n) => el("div", {class: "note"}, "note: " + n)));
  const meta = [["method", r.method], ["URI", r.uri], ["status", r.status],
                ["client", r.client], ["latency", r.latency_ms + " ms"],
                ["request id", r.request_id], ["mode", r.mode],
                ["instance", r.instance], ["host", r.hostname],
                ["truncated", ["request", "response"].filter(
                  (s) => r.truncated[s]).join(", ") || "no"]];
  $("detail-meta").replaceChildren(...meta.flatMap(
    ([k, v]) => [el("dt", {}, k), el("dd", {}, v)]));
  $("detail-request-headers").replaceChildren(
    ...headerRows(r.request_headers));
  $("detail-response-headers").replaceChildren(
    ...headerRows(r.response_headers));
  $("detail-request-size").textContent = "(" + r.request_body.size + " B)";
  $("detail-response-size").textContent = "(" + r.response_body.size + " B)";
  $("detail-request-body").textContent = bodyText(r.request_body);
  $("detail-response-body").textContent = bodyText(r.response_body);
  pollRecords();
}

const SVG = "http://www.w3.org/2000/svg";
function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function chart(worker) {
  const reps = worker.reports;
  const totals = {};
  for (const r of reps) {
    for (const part of ["access", "auth"]) {
      for (const [k, v] of Object.entries(r[part])) {
        const name = part + "." + k;
        totals[name] = (totals[name] || 0) + Math.abs(v);
      }
    }
  }
  const names = Object.keys(totals).sort((a, b) => totals[b] - totals[a])
    .slice(0, SERIES_MAX);
  const W = 600, H = 160, P = 28;
  const box = svg("svg", {class: "chart", viewBox: `0 0 ${W} ${H}`,
                          "data-pid": worker.pid, "data-reports": reps.length});
  const t0 = reps[0].time, t1 = Math.max(reps[reps.length - 1].time, t0 + 1);
  let top = 1;
  for (const r of reps) {
    for (const n of names) {
      const [part, k] = n.split(".");
      top = Math.max(top, r[part][k] || 0);
    }
  }
  const x = (t) => P + (W - 2 * P) * (t - t0) / (t1 - t0);
  const y = (v) => H - P + (P * 2 - H) * v / top;
  box.append(svg("line", {x1: P, y1: H - P, x2: W - P, y2: H - P,
                          stroke: "#999"}));
  const labels = [[2, P - 8, String(top), "start"],
                  [P, H - P + 14, clock(t0), "start"],
                  [W - P, H - P + 14, clock(t1), "end"]];
  for (const [lx, ly, text, anchor] of labels) {
    const label = svg("text", {x: lx, y: ly, "font-size": 10,
                               "text-anchor": anchor});
    label.textContent = text;
    box.append(label);
  }
  names.forEach((n, i) => {
    const [part, k] = n.split(".");
    const pts = reps.map((r) => x(r.time).toFixed(1) + ","
                               + y(r[part][k] || 0).toFixed(1));
    const color = COLORS[i % COLORS.length];
    box.append(svg("polyline", {points: pts.join(" "), fill: "none",
                                stroke: color, "stroke-width": 2,
                                class: "series", "data-counter": n}));
    for (const p of pts) {
      const [cx, cy] = p.split(",");
      box.append(svg("circle", {cx, cy, r: 2.5, fill: color}));
    }
  });
  const legend = el("div", {class: "legend"}, ...names.map(
    (n, i) => el("span", {}, el("i", {style: "background:" +
                                       COLORS[i % COLORS.length]}), n)));
  const last = reps[reps.length - 1];
  return el("div", {class: "worker", "data-pid": worker.pid},
            el("h3", {}, "worker " + worker.pid + " (" +
               (last.host || "?") + (last.instance ? ", " + last.instance : "")
               + "), " + reps.length + " reports, last " + clock(last.time)),
            box, legend);
}

async function pollReports() {
  const doc = await get("/api/reports");
  const key = JSON.stringify(doc);
  if (key === lastReports) return;
  lastReports = key;
  if (!doc.workers.length) return;
  $("charts").replaceChildren(...doc.workers.map(chart));
}

async function pollSide() {
  const [state, dec] = await Promise.all([get("/api/state"),
                                          get("/api/decisions")]);
  const c = state.counts;
  $("counts").textContent = `records ${c.records || 0}, malformed ` +
    `${c.malformed || 0}, decisions ${c.decisions || 0}, heartbeats ` +
    `${c.heartbeats || 0}, reports ${c.reports || 0}` +
    (c.malformed_reports ? `, malformed reports ${c.malformed_reports}` : "");
  $("counts").className = c.malformed || c.malformed_reports ? "bad" : "";
  const hb = state.last_heartbeats.map((h) => el("tr", {},
    el("td", {}, clock(h.time)), el("td", {}, h.host),
    el("td", {}, h.instance), el("td", {}, h.mode),
    el("td", {}, h.sent_settings.map(([n, v]) => n + ": " + v).join(", ")
                 || "-"),
    el("td", {}, h.sent_policy + " B")));
  $("heartbeat-rows").replaceChildren(...hb);
  $("files").replaceChildren(...Object.entries(state.files).map(
    ([name, f]) => f.ok
      ? el("span", {}, name + ": " + (f.path || "none") + " ")
      : el("span", {class: "bad"}, name + ": " + f.error + " ")));
  $("decision-rows").replaceChildren(...dec.decisions.slice(0, 20).map(
    (d) => el("tr", {}, el("td", {}, clock(d.time)), el("td", {}, d.method),
              el("td", {class: "uri"}, d.uri),
              // what the rules judged: the path nginx serves
              el("td", {class: "uri"}, d.path === null ? "refused" : d.path),
              el("td", {}, d.client),
              el("td", {class: statusClass(d.status)},
                 d.status + " " + d.action),
              el("td", {}, d.rule || "-"))));
}

async function tick() {
  try {
    await Promise.all([pollRecords(), pollReports(), pollSide()]);
  } catch (e) {
    $("counts").textContent = "workbench not reachable: " + e.message;
  }
  setTimeout(tick, POLL_MS);
}

$("status-filter").addEventListener("change", () => pollRecords());
$("uri-filter").addEventListener("input", () => pollRecords());
$("detail-close").addEventListener("click", () => {
  $("detail").hidden = true;
  selected = null;
  lastRecords = "";
});
tick();
