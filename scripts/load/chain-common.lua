-- Shared by the chain-*.lua wrk scripts: counts replies that carry a result and replies that
-- carry an error text, and prints one RESULT line that scripts/load-chain.sh reads.
local threads = {}

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

ok, failed = 0, 0

function response(status, headers, body)
  -- A handled route answers 200 either way; only a success text begins with "data:" (an
  -- error text such as "new xuper Client error: ..." has no " err: " to look for).
  if status == 200 and string.sub(body, 1, 14) == '{"resp":"data:' then
    ok = ok + 1
  else
    failed = failed + 1
    if failed <= 3 then io.stderr:write("failed reply: " .. status .. " " .. body .. "\n") end
  end
end

function done(summary, latency, requests)
  local total_ok, total_failed = 0, 0
  for _, t in ipairs(threads) do
    total_ok = total_ok + (t:get("ok") or 0)
    total_failed = total_failed + (t:get("failed") or 0)
  end
  local socket_errors = summary.errors.connect + summary.errors.read + summary.errors.write
      + summary.errors.timeout
  io.write(string.format(
      "RESULT requests=%d ok=%d failed=%d socket_errors=%d rps=%.1f p50_ms=%.2f p99_ms=%.2f p90_ms=%.2f\n",
      summary.requests, total_ok, total_failed, socket_errors,
      summary.requests / (summary.duration / 1e6),
      latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency:percentile(90) / 1000))
end

function urlencode(s)
  return (string.gsub(s, "[^%w%-_%.~]", function(c)
    return string.format("%%%02X", string.byte(c))
  end))
end
