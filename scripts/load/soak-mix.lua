-- wrk: the soak's mix, by request number on each thread: every LOAD_CREATE_EVERY-th request
-- (default 1000) a POST /create with a new id ("<LOAD_RUN>-<thread>-<n>", signed by
-- LOAD_ACCOUNT for LOAD_CONTRACT_ACCOUNT), of the others 6 in 10 a POST /query for LOAD_QUERY_ID,
-- 2 in 10 a CORS preflight and 2 in 10 a GET with no route (404). A reply counts as failed
-- unless it is a result (200 with "data:"), a preflight's 204 or the 404 page.
dofile((os.getenv("LOAD_LUA_DIR") or "scripts/load") .. "/chain-common.lua")

local run = os.getenv("LOAD_RUN") or tostring(os.time())
local account = urlencode(os.getenv("LOAD_ACCOUNT") or "")
local contract_account = urlencode(os.getenv("LOAD_CONTRACT_ACCOUNT") or "")
local create_every = tonumber(os.getenv("LOAD_CREATE_EVERY") or "1000")
local form = { ["Content-Type"] = "application/x-www-form-urlencoded" }
local query, preflight, not_found
local n = 0

function request()
  -- Made on the first call: wrk sets the Host header only once the thread starts.
  if not query then
    query = wrk.format("POST", "/query", form, "id=" .. urlencode(os.getenv("LOAD_QUERY_ID") or "load-seed"))
    preflight = wrk.format("OPTIONS", "/create", { ["Origin"] = "http://front.example" })
    not_found = wrk.format("GET", "/nowhere")
  end
  n = n + 1
  if n % create_every == 0 then
    return wrk.format("POST", "/create", form, "id=" .. run .. "-" .. tid .. "-" .. n
        .. "&desc=soak&account=" .. account .. "&contractAccount=" .. contract_account)
  end
  local k = n % 10
  if k < 6 then return query end
  if k < 8 then return preflight end
  return not_found
end

function response(status, headers, body)
  if (status == 200 and string.sub(body, 1, 14) == '{"resp":"data:') or status == 204
      or (status == 404 and string.sub(body, 1, 18) == "404 page not found") then
    ok = ok + 1
  else
    failed = failed + 1
    if failed <= 3 then io.stderr:write("failed reply: " .. status .. " " .. body .. "\n") end
  end
end
