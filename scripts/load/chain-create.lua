-- wrk: POST /create with a new id per request, signed by the throwaway writer account of the
-- load session (LOAD_ACCOUNT mnemonic, LOAD_CONTRACT_ACCOUNT). Ids are "<LOAD_RUN>-<thread>-<n>".
dofile((os.getenv("LOAD_LUA_DIR") or "scripts/load") .. "/chain-common.lua")

local run = os.getenv("LOAD_RUN") or tostring(os.time())
local account = urlencode(os.getenv("LOAD_ACCOUNT") or "")
local contract_account = urlencode(os.getenv("LOAD_CONTRACT_ACCOUNT") or "")
local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
local n = 0

function request()
  n = n + 1
  local body = "id=" .. run .. "-" .. tid .. "-" .. n .. "&desc=load%20test&account=" .. account
      .. "&contractAccount=" .. contract_account
  return wrk.format("POST", "/create", headers, body)
end
