#!/usr/bin/env python3
"""Load client of bench/webapi_load.sh: logs 16 sessions in over HTTPS, then

1. GET /api/config on all 16 sessions in parallel (one keep-alive connection
   each) for the given seconds: requests per second and the p99 latency;
2. the same 16 readers while one more session commits its configuration
   (POST /api/info/config/commit) again and again: the commit's p50 and p99.
   Without a commit node (404) it posts a change to /api/config/wccp instead
   and says so.

No peer implements this API, so only our own figures are printed.

    webapi_load.py PORT USER PASSWORD SECONDS
"""
import http.client
import json
import ssl
import sys
import threading
import time

port, user, password, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
READERS = 16
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def connect():
    return http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=120)


def login():
    c = connect()
    body = json.dumps({"username": user, "password": password})
    c.request("POST", "/api/login", body, {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "")
    if r.status == 401 or not cookie.startswith("value="):
        sys.exit("login refused: %d %s" % (r.status, cookie))
    return c, cookie.split(";")[0]


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def reader(conn, cookie, stop, latencies, errors):
    while not stop.is_set():
        start = time.perf_counter()
        conn.request("GET", "/api/config", headers={"Cookie": cookie})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            errors.append(r.status)
        latencies.append(time.perf_counter() - start)


def run_readers(sessions, duration, writer=None):
    stop = threading.Event()
    latencies = [[] for _ in sessions]
    errors = []
    threads = [threading.Thread(target=reader, args=(c, k, stop, latencies[i], errors))
               for i, (c, k) in enumerate(sessions)]
    for t in threads:
        t.start()
    start = time.perf_counter()
    writes = writer(stop) if writer else None
    time.sleep(max(0.0, duration - (time.perf_counter() - start)))
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    every = [x for l in latencies for x in l]
    return len(every) / elapsed, every, errors, writes


def main():
    # The first session of a user holds the write lock; the readers' later
    # sessions are "write_locked" and only read.
    wconn, wcookie = login()
    sessions = [login() for _ in range(READERS)]
    rate, every, errors, _ = run_readers(sessions, seconds)
    print("GET /api/config, %d sessions in parallel: %.1f requests/s, p99 %.1f ms, errors %d"
          % (READERS, rate, percentile(every, 0.99) * 1000, len(errors)))

    wconn.request("POST", "/api/info/config/commit", "{}",
                  {"Cookie": wcookie, "Content-Type": "application/json"})
    r = wconn.getresponse()
    r.read()
    if r.status == 404:
        path, label = "/api/config/wccp", "POST /api/config/wccp (no commit node in this build)"
    else:
        path, label = "/api/info/config/commit", "commit"
    flip = [False]
    commit_latencies = []
    commit_errors = []

    def writer(stop):
        def loop():
            while not stop.is_set():
                flip[0] = not flip[0]
                body = json.dumps({"designated": flip[0]}) if path.endswith("wccp") else "{}"
                start = time.perf_counter()
                wconn.request("POST", path, body, {"Cookie": wcookie, "Content-Type": "application/json"})
                resp = wconn.getresponse()
                answer = resp.read()
                if resp.status >= 400:
                    commit_errors.append((resp.status, answer[:200]))
                commit_latencies.append(time.perf_counter() - start)
        t = threading.Thread(target=loop)
        t.start()
        return t

    rate, every, errors, t = run_readers(sessions, seconds, writer)
    t.join()
    print("%s while %d readers run: %d done, p50 %.1f ms, p99 %.1f ms, errors %d; readers %.1f requests/s"
          % (label, READERS, len(commit_latencies), percentile(commit_latencies, 0.5) * 1000,
             percentile(commit_latencies, 0.99) * 1000, len(commit_errors), rate))
    if commit_errors:
        print("first error: %d %s" % (commit_errors[0][0], commit_errors[0][1].decode("utf-8", "replace")))


main()
