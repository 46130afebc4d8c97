// Build step: turns the crawler-user-agents list (JSON, one object per
// crawler with its "pattern") into a C++ include with one string literal
// per pattern, for the daemon's crawler detector.
//
//   node crawler_patterns.js <crawler-user-agents.json> <package.json> <out.inc>
//
// Patterns that RE2 cannot run (look-around, back-references, atomic
// groups) are left out with a note in the build output; the detector also
// skips, at start, any pattern that RE2 still refuses.
"use strict";
const fs = require("fs");

const [, , listPath, packagePath, outPath] = process.argv;
if (!listPath || !packagePath || !outPath) {
  console.error("usage: node crawler_patterns.js <list.json> <package.json> <out.inc>");
  process.exit(2);
}

const list = JSON.parse(fs.readFileSync(listPath, "utf8"));
const version = JSON.parse(fs.readFileSync(packagePath, "utf8")).version || "unknown";

// Constructs that RE2 does not support.
const unsupported = /\(\?[=!]|\(\?<[=!]|\(\?>|\\[1-9]/;

function cppString(text) {
  let out = '"';
  for (const byte of Buffer.from(text, "utf8")) {
    const c = String.fromCharCode(byte);
    if (byte >= 0x20 && byte < 0x7f && c !== '"' && c !== "\\" && c !== "?") {
      out += c;
    } else {
      out += "\\" + byte.toString(8).padStart(3, "0");
    }
  }
  return out + '"';
}

const lines = [];
let skipped = 0;
for (const entry of list) {
  const pattern = entry && entry.pattern;
  if (typeof pattern !== "string" || pattern === "") continue;
  if (unsupported.test(pattern)) {
    console.log(`note: crawler pattern left out (not supported by RE2): ${pattern}`);
    skipped++;
    continue;
  }
  lines.push("    " + cppString(pattern) + ",");
}

const text = [
  "// Generated from the crawler-user-agents list; do not edit.",
  `constexpr std::string_view kCrawlerListVersion = ${cppString(version)};`,
  "constexpr std::string_view kCrawlerPatterns[] = {",
  ...lines,
  "};",
  "",
].join("\n");

// Rewrite only on change, so an unchanged list does not trigger rebuilds.
if (!fs.existsSync(outPath) || fs.readFileSync(outPath, "utf8") !== text) fs.writeFileSync(outPath, text);
if (skipped > 0) console.log(`note: ${skipped} crawler pattern(s) left out`);
