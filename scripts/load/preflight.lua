-- CORS preflight: OPTIONS with an Origin header, answered 204 without a body.
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://front.example"
