# The README's commands. Each target builds its own virtual environment with
# Python 3.13 (wherever this machine keeps it), installs from PyPI, builds the
# modules and runs.
SHELL := /bin/bash
PYTHON313 ?= $(shell for p in python3.13 /usr/bin/python3.13 $$HOME/.pyenv/versions/3.13*/bin/python3.13; do \
	  if command -v $$p >/dev/null 2>&1 && $$p -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then echo $$p; break; fi; done)

.PHONY: demo test bench check-python

check-python:
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found: set PYTHON313=/path/to/python3.13" >&2; exit 1; }

.venv-%: | check-python
	$(PYTHON313) -m venv --clear $@
	$@/bin/python -m pip install --quiet --upgrade pip

demo: .venv-demo
	.venv-demo/bin/python -m pip install --quiet ".[demo]"
	.venv-demo/bin/python examples/main.py

test: .venv-test
	.venv-test/bin/python -m pip install --quiet ".[test]"
	.venv-test/bin/python -m pytest -q

bench: .venv-bench
	.venv-bench/bin/python -m pip install --quiet ".[bench]"
	.venv-bench/bin/python benchmarks/run.py $(ARGS)
