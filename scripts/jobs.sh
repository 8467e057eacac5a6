#!/usr/bin/env bash
# Prints how many jobs a build or a test run starts: the cores nproc counts,
# or 2 where there is no nproc. The other scripts call it as $(scripts/jobs.sh).
nproc 2>/dev/null || echo 2
