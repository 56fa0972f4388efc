#!/usr/bin/env bash
# The relay's kill test at full size: 10,000 messages from smtp-source
# (postfix) while vigilox_l64 is killed with SIGKILL and restarted three
# times; prints how many got their "250" and that none of them is missing
# from the spool. The test suite runs the same test with 1,000 messages.
#
#   bench/smtp_kill.sh [-m MESSAGES] [-b BUILD_DIR]
#
# BUILD_DIR (default build/asan) holds tests/smtp_tests, built with the
# service program. Needs postfix's smtp-source and network namespaces.

set -euo pipefail

messages=10000
build=build/asan
while getopts "m:b:" opt; do
  case $opt in
    m) messages=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-m messages] [-b build-dir]" >&2; exit 2 ;;
  esac
done

VX_SMTP_KILL_MESSAGES=$messages "$build/tests/smtp_tests" --gtest_filter='SmtpKill.*'
