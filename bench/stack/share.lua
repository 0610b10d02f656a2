-- wrk script: signed share requests of the demo merchant against the local
-- stack. Its argument is a file of lines "<req id> <open id> <X-SIGN>"
-- (stack_load sign); each thread walks the file from its own offset.
--
--   wrk -t4 -c64 -d10s -s bench/stack/share.lua http://127.0.0.1:PORT -- requests.txt
--
-- done() prints the figures, the number of answers that were not HTTP 200
-- with status 0, and a line "wrk-requests <n>" for the driver.

local lines = {}
local idx = 1
local mch = "1001"
local body = '{"app_type":"app","func":"settle","app_id":"7","channel_id":"c1","platform":2,' ..
             '"region":440305,"gameid":1,"roomid":1}'
local thread_no = 0
local threads = {}

function setup(thread)
  thread:set("offset", thread_no * 997)
  thread_no = thread_no + 1
  threads[#threads + 1] = thread
end

function init(args)
  for line in io.lines(args[1]) do
    local req, open, sign = line:match("^(%S+) (%S+) (%S+)$")
    if req then lines[#lines + 1] = { req, open, sign } end
  end
  if #lines == 0 then error("no signed requests in " .. tostring(args[1])) end
  idx = (offset or 0) % #lines + 1
end

function request()
  local r = lines[idx]
  idx = idx % #lines + 1
  return wrk.format("POST", "/share/v2/share", {
    ["Content-Type"] = "application/json",
    ["X-MCH-ID"] = mch,
    ["X-OPENID"] = r[2],
    ["X-REQ-ID"] = r[1],
    ["X-SIGN"] = r[3],
  }, body)
end

bad = 0
function response(status, headers, resp)
  if status ~= 200 or not resp:find('"status":0', 1, true) then bad = bad + 1 end
end

function done(summary, latency, requests)
  local s = summary.duration / 1e6
  io.write(string.format("http share: %.0f req/s  p50 %.2f ms  p99 %.2f ms  (%d requests, %d errors, %.1f s)\n",
    summary.requests / s, latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout, s))
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + (t:get("bad") or 0) end
  io.write(string.format("http share: %d answers without status 0\n", failed))
  io.write(string.format("wrk-requests %d\n", summary.requests))
end
