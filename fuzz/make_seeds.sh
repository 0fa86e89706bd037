#!/usr/bin/env bash
# Writes the inputs of the JSON reference cases as a seed corpus, one file per
# case: make_seeds.sh VECTORS.tsv CORPUS_DIR
set -euo pipefail
vectors=$1
corpus=$2
mkdir -p "$corpus"
python3 - "$vectors" "$corpus" <<'PY'
import json, sys, pathlib
vectors, corpus = sys.argv[1], pathlib.Path(sys.argv[2])
for number, line in enumerate(open(vectors, encoding="utf-8").read().splitlines()[1:], start=2):
    if line:
        (corpus / f"vector-{number}").write_bytes(json.loads(line.split("\t")[1]).encode())
PY
