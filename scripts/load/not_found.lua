-- A path with no route: the not-found reply, 404 with "404 page not found".
wrk.method = "GET"
