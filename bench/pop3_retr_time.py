#!/usr/bin/env python3
"""Times POP3 RETR of every message in a mailbox (used by pop3_retr.sh).

usage: pop3_retr_time.py PORT USER PASSWORD LABEL
Prints one line: LABEL, messages, bytes, seconds, mails/s, and the mean,
median and 99th-percentile time of one RETR in milliseconds.
"""
import poplib
import statistics
import sys
import time


def main():
    port, user, password, label = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    poplib._MAXLINE = 1 << 20
    pop = poplib.POP3("127.0.0.1", port, timeout=300)
    pop.user(user)
    pop.pass_(password)
    count, _ = pop.stat()
    times = []
    size = 0
    start = time.perf_counter()
    for n in range(1, count + 1):
        t = time.perf_counter()
        _, lines, octets = pop.retr(n)
        times.append(time.perf_counter() - t)
        size += octets
    total = time.perf_counter() - start
    pop.quit()
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print("%-8s %5d mails %7.1f MiB %7.2f s %8.1f mails/s  mean %6.2f ms  median %6.2f ms  p99 %6.2f ms" % (
        label, count, size / 1048576.0, total, count / total, statistics.mean(times) * 1000,
        statistics.median(times) * 1000, p99 * 1000))


if __name__ == "__main__":
    main()
