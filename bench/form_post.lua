-- wrk's requests for the form rows: a POST of the form body that bench/run.sh
-- gives in BENCH_FORM_BODY (1 KiB, one field the bench server echoes).
local body = os.getenv("BENCH_FORM_BODY")
if body == nil or body == "" then
  error("BENCH_FORM_BODY is not set: run this through bench/run.sh")
end
wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
