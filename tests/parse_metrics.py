#!/usr/bin/env python3
"""Parses a scrape of the service's /metrics with the Prometheus client library's own text parser
and prints every sample on a line of its own, in a form a test reads without a parser:

    <name> <label>=<value>,<label>=<value> <number>

labels sorted by name (a dash when there are none), the label values as the parser gave them.
Exits 1, with the parser's complaint on standard error, when the text is not valid."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as scrape:
        text = scrape.read()
    try:
        lines = []
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items())) or "-"
                lines.append(f"{sample.name} {labels} {sample.value!r}")
    except Exception as error:  # the parser's own exceptions vary by version
        print(f"not valid exposition text: {error}", file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
