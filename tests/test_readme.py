"""README.md and the files in docs/ stay true: their Python samples run, the
API reference shows every method with its real signature, the README's MCP
transcript is what examples/mcp_transcript.py prints, the README names the
Debian packages scripts/setup.sh installs, and every relative link leads to a
file (and a heading) that exist."""

from __future__ import annotations

import gc
import importlib
import re
import shutil
from pathlib import Path

import pytest

import quillo
from conftest import SANITIZED, run_example

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
API_DOC = "docs/core-api.md"

# Every document, with the fewest Python samples it holds: a changed fence
# style must not silently turn the sample tests into nothing.
DOCUMENTS = {
    "README.md": 0,
    "docs/agent.md": 1,
    "docs/bounds.md": 0,
    "docs/cleaning.md": 1,
    "docs/core-api.md": 4,
    "docs/development.md": 0,
    "docs/errors-and-threads.md": 1,
    "docs/guarantees.md": 0,
    "docs/implementation-choices.md": 0,
    "docs/install.md": 0,
    "docs/long-input.md": 0,
    "docs/mcp-server.md": 0,
    "docs/profiles.md": 0,
    "docs/readiness.md": 0,
    "docs/waits.md": 0,
}

TRANSCRIPT_MARK = "<!-- transcript: examples/mcp_transcript.py -->"


def text_of(document: str) -> str:
    return (ROOT / document).read_text()


def blocks(document: str) -> list[tuple[str, str, str]]:
    """(language, heading above it, code) of every fenced block."""
    found: list[tuple[str, str, str]] = []
    heading = "top"
    fence: str | None = None  # the language of the open block
    code: list[str] = []
    for line in text_of(document).splitlines(keepends=True):
        if fence is None:
            if line.startswith("```"):
                fence, code = line[3:].strip(), []
            elif line.startswith("#"):
                heading = re.sub(r"[^a-z0-9]+", "-", line.lower()).strip("-")
        elif line.startswith("```"):
            found.append((fence, heading, "".join(code)))
            fence = None
        else:
            code.append(line)
    assert fence is None, f"{document} has an unclosed code block"
    return found


def python_samples(document: str) -> list[tuple[str, str]]:
    """(id, code) of every ```python block, named after the heading above it."""
    samples: list[tuple[str, str]] = []
    for language, heading, code in blocks(document):
        if language == "python":
            number = sum(1 for name, _ in samples if name.rsplit("-", 1)[0] == heading) + 1
            samples.append((f"{heading}-{number}", code))
    return samples


SAMPLES = [
    (document, f"{document}:{name}", code)
    for document in DOCUMENTS
    for name, code in python_samples(document)
]


def test_the_table_lists_every_document():
    present = {"README.md"} | {f"docs/{p.name}" for p in (ROOT / "docs").glob("*.md")}
    assert set(DOCUMENTS) == present


@pytest.mark.parametrize(("document", "fewest"), DOCUMENTS.items())
def test_the_documents_keep_their_samples(document, fewest):
    assert len(python_samples(document)) >= fewest


@pytest.mark.parametrize(
    ("document", "code"), [(d, c) for d, _, c in SAMPLES], ids=[i for _, i, _ in SAMPLES]
)
def test_sample_runs(document, code, tmp_path, monkeypatch):
    for tool in ("gdb", "cc"):
        if re.search(rf"\b{tool}\b", code) and shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/setup.sh installs it)")
    monkeypatch.chdir(tmp_path)
    scope = {"__name__": "readme_sample"}
    try:
        exec(compile(code, document, "exec"), scope)
    finally:
        # A sample's functions and its globals form a cycle; collected later,
        # on whatever thread the collector happens to run (a session's), a
        # Quillo the sample made here would be dropped off its own thread.
        scope.clear()
        gc.collect()


def public_methods() -> list[str]:
    return [name for name in vars(quillo.Quillo) if not name.startswith("_")]


@pytest.mark.parametrize("name", public_methods())
def test_api_reference_shows_the_real_signature(name):
    signature = getattr(quillo.Quillo, name).__text_signature__
    signature = signature.replace("($self, ", "(").replace("($self)", "()")
    assert f"`s.{name}{signature}`" in text_of(API_DOC)


def test_api_reference_shows_the_constructor_signature():
    assert f"### `Quillo{quillo.Quillo.__text_signature__}`" in text_of(API_DOC)


def slug(heading: str) -> str:
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(document: str) -> set[str]:
    found: set[str] = set()
    fence = False
    for line in text_of(document).splitlines():
        if line.startswith("```"):
            fence = not fence
        elif not fence and (match := re.match(r"#+ (.*)", line)):
            found.add(slug(match.group(1)))
    return found


@pytest.mark.parametrize("document", DOCUMENTS)
def test_links_lead_to_files_and_headings_that_exist(document):
    text = text_of(document)
    here = (ROOT / document).parent
    missing = []
    for target in re.findall(r"\]\(((?!https?:)[^)]+)\)", text):
        path, _, anchor = target.partition("#")
        file = (here / path).resolve() if path else ROOT / document
        if not file.exists():
            missing.append(target)
        elif anchor and file.suffix == ".md" and anchor not in anchors(str(file.relative_to(ROOT))):
            missing.append(target)
    scripts = set(re.findall(r"(?<![\w/])(scripts/[\w.-]+\.sh)", text))
    missing += sorted(s for s in scripts if not (ROOT / s).exists())
    assert not missing, f"{document} points to what does not exist: {missing}"


def test_the_readme_names_the_two_commands():
    assert "scripts/demo.sh" in README and "scripts/test.sh" in README


def setup_packages() -> list[str]:
    setup = (ROOT / "scripts" / "setup.sh").read_text()
    table = re.search(r"^DEBIAN_PACKAGES=\((.*?)^\)", setup, re.M | re.S)
    assert table, "scripts/setup.sh has no DEBIAN_PACKAGES table"
    entries = [line.split("#")[0].strip() for line in table.group(1).splitlines()]
    return [entry.split(":")[0] for entry in entries if entry]


def readme_packages() -> list[str]:
    (paragraph,) = [p for p in README.split("\n\n") if "Debian packages" in p]
    return re.findall(r"`([^`]+)`", paragraph.split("Debian packages", 1)[1].split(":", 1)[1])


def test_the_readme_names_every_debian_package_setup_installs():
    packages = setup_packages()
    assert "gdb" in packages and "python3-venv" in packages
    assert sorted(readme_packages()) == sorted(packages)


def readme_transcript() -> str:
    after = README.split(TRANSCRIPT_MARK, 1)[1]
    match = re.match(r"\s*```text\n(.*?)```\n", after, re.S)
    assert match, "README.md has no transcript block after its mark"
    return match.group(1)


def comparable(transcript: str) -> str:
    """The transcript without what differs from run to run: the temporary
    directory, the calls' times, and addresses (gdb shows an address before
    a location only where the program stopped inside a line)."""
    work = re.match(r"# .*; in (\S+):\n", transcript)
    assert work, transcript
    text = transcript.replace(work.group(1), "WORK")
    text = re.sub(r" \d+ ms$", " N ms", text, flags=re.M)
    text = re.sub(r"0x[0-9a-f]+ in ", "", text)
    return re.sub(r"0x[0-9a-f]+", "0x...", text)


@pytest.mark.skipif(
    SANITIZED, reason="the example runs in a child interpreter without the sanitizer runtime"
)
def test_the_readme_transcript_is_what_the_example_prints():
    pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
    for tool in ("gdb", "cc"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/setup.sh installs it)")
    done = run_example("mcp_transcript.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert comparable(readme_transcript()) == comparable(done.stdout)


def bound_rows() -> list[tuple[str, list[str], str]]:
    """(module, names, stated value) of each row of docs/bounds.md's table."""
    rows = re.findall(
        r"^\| `([\w.]+)\.(\w+)`(?:, `(\w+)`)?(?:, `(\w+)`)? \| ([^|]+) \|",
        text_of("docs/bounds.md"),
        re.M,
    )
    return [(module, [n for n in names if n], value) for module, *names, value in rows]


UNITS = {None: 1, "ms": 1, "s": 1, "bytes": 1, "KiB": 1024, "MiB": 1024 * 1024}


def stated_numbers(value: str) -> list[float]:
    return [
        float(number.replace(",", "")) * UNITS[unit or None]
        for number, unit in re.findall(r"(\d[\d,.]*)(?: (KiB|MiB|ms|s|bytes)\b)?", value)
    ]


def bound_module(name: str) -> str:
    """The module a row of the bounds table names by its place in the
    package (`running.turns`, `_engine`)."""
    return f"quillo_agent.{name}"


def test_the_bounds_table_has_rows():
    assert len(bound_rows()) >= 20


@pytest.mark.parametrize(
    ("module", "names", "value"), bound_rows(), ids=[f"{m}.{n[0]}" for m, n, _ in bound_rows()]
)
def test_the_bounds_table_states_the_values_in_the_code(module, names, value):
    if ".mcp_server." in bound_module(module):
        pytest.importorskip("mcp", reason="the mcp extra (in requirements-dev.txt)")
    where = importlib.import_module(bound_module(module))
    in_code = [getattr(where, name) for name in names]
    assert stated_numbers(value)[: len(names)] == in_code, value
