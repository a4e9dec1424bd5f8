-- wrk: POST /query for one record that exists (LOAD_QUERY_ID).
dofile((os.getenv("LOAD_LUA_DIR") or "scripts/load") .. "/chain-common.lua")

local id = os.getenv("LOAD_QUERY_ID") or "load-seed"
wrk.method = "POST"
wrk.path = "/query"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "id=" .. urlencode(id)
