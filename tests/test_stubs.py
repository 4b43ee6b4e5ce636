"""The typed stubs against the built modules, and mypy --strict on the typed example."""

import ast
import collections
import importlib
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
MODULES = ["regionWorks", "gaugeWorks", "sieveWorks"]
# Words of an annotation that carry meaning for a caller: element types, integer
# and float protocols, and the list containers of computeCurvatures.
VOCABULARY = {
    "uint8",
    "uint16",
    "uint32",
    "int32",
    "float32",
    "float64",
    "SupportsInt",
    "SupportsIndex",
    "SupportsFloat",
    "Sequence",
    "list",
    "float",
    "None",
}


def built(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        pytest.skip(f"{name} is not built")


def stub_functions(name):
    tree = ast.parse((ROOT / "stubs" / f"{name}.pyi").read_text())
    aliases = {}
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            aliases[node.target.id] = node.value
        elif isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            aliases[node.targets[0].id] = node.value
    return [node for node in tree.body if isinstance(node, ast.FunctionDef)], aliases


def words(annotation, aliases):
    found = collections.Counter()
    for node in ast.walk(annotation):
        if isinstance(node, ast.Name) and node.id in aliases:
            found += words(aliases[node.id], aliases)
        elif isinstance(node, ast.Name | ast.Attribute):
            word = node.id if isinstance(node, ast.Name) else node.attr
            found[word] += word in VOCABULARY
        elif isinstance(node, ast.Constant) and node.value is None:
            found["None"] += 1
    return +found


def runtime_signature(fn):
    """(parameter annotations, return annotation) from pybind11's signature line."""
    line = fn.__doc__.splitlines()[0]
    inner, result = re.fullmatch(rf"{fn.__name__}\((.*)\) -> (.*)", line).groups()
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(inner):
        depth += ch == "["
        depth -= ch == "]"
        if ch == "," and depth == 0:
            parts.append(inner[start:i])
            start = i + 1
    parts.append(inner[start:])
    params = [p.split(":", 1)[1].strip() for p in parts if p.strip() and p.strip() != "/"]
    return params, result


def text_words(text):
    """The words of a runtime annotation, less SupportsInt: the modules refuse a
    float where they take an integer, so the stubs say SupportsIndex alone."""
    return +collections.Counter(w for w in re.findall(r"\w+", text) if w in VOCABULARY - {"SupportsInt"})


@pytest.mark.parametrize("name", MODULES)
def test_stubs_list_exactly_the_module_functions(name):
    module = built(name)
    functions, _ = stub_functions(name)
    public = [k for k in vars(module) if not k.startswith("_")]
    assert [f.name for f in functions] == public


@pytest.mark.parametrize("name", MODULES)
def test_stub_signatures_match_the_modules(name):
    """Same number of parameters, all positional-only, the same element types and
    result as the module's own signature line, and a documented example."""
    module = built(name)
    functions, aliases = stub_functions(name)
    for f in functions:
        params, result = runtime_signature(getattr(module, f.name))
        assert not (f.args.args or f.args.kwonlyargs or f.args.vararg or f.args.kwarg), f.name
        assert len(f.args.posonlyargs) == len(params), f.name
        for arg, text in zip(f.args.posonlyargs, params):
            assert words(arg.annotation, aliases) == text_words(text), (f.name, arg.arg, text)
        assert words(f.returns, aliases) == text_words(result), f.name
        doc = ast.get_docstring(f)
        assert doc and "Example: " in doc and "Raises" in doc, f.name


@pytest.mark.slow
def test_typed_example_passes_mypy_and_wrong_types_do_not(tmp_path):
    """One mypy --strict run, from outside the source tree against the installed
    stub packages, over the typed example (no error) and over a file of mistakes
    that the stubs must catch, each on its own line."""
    pytest.importorskip("mypy")
    mistakes = tmp_path / "mistakes.py"
    mistakes.write_text(
        textwrap.dedent("""\
        import numpy as np
        import gaugeWorks as gw
        import regionWorks as rw
        import sieveWorks as sw
        labels = np.zeros((2, 2, 2), np.uint32)
        boxes = np.zeros((1, 6), np.float64)
        centres = np.zeros((1, 3), np.float32)
        rw.boundingBoxes(labels, boxes)
        rw.centresOfMass(labels, labels, centres, 1.5)
        rw.relabel(labels, labels, labels)
        x: int = gw.computeCurvatures([[0, 1, 2]], [[0.0, 0.0, 0.0]])
        sw.average(labels, labels, labels)
        rw.volumes(labels=labels, boxes=labels, counts=labels)
        gw.computeCurvatures([[0, 1.0, 2]], [[0.0, 0.0, 0.0]])
        """)
    )
    expected_lines = {8, 9, 10, 11, 12, 13, 14}
    # The stubs as installed, found from outside the source tree.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(ROOT / "examples" / "typed_usage.py"),
            str(mistakes),
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=300,
    )
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if "typed_usage.py" in e], run.stdout
    flagged = {int(e.split(":")[1]) for e in errors if "mistakes.py" in e}
    assert flagged == expected_lines, run.stdout


def test_typed_example_runs():
    for name in MODULES:
        built(name)
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        importlib.import_module("typed_usage").main()
    finally:
        sys.path.remove(str(ROOT / "examples"))
