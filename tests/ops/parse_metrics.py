#!/usr/bin/env python3
"""Reads a Prometheus text exposition on stdin with prometheus_client's own parser and prints
one line per sample: name, labels sorted as k=v joined by commas, value. Exit 77 without the
parser, 1 when the text does not parse."""
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            print(f"{family.type} {sample.name} {labels} {sample.value!r}")
except Exception as error:  # the parser's own message is what the test shows
    print(f"parse error: {error}")
    sys.exit(1)
