#!/bin/bash
# SPDX-License-Identifier: MIT
# Prints the first C block of the README's section "A device program": the
# example the package tests build against an installed library.
# Usage: readme_example.sh README
awk '/^## A device program/ { section = 1 } section && /^```c$/ { block = 1; next }
     block && /^```$/ { exit } block { print }' "${1:?usage: readme_example.sh README}"
