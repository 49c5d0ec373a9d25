"""Rebuilding gauge modules when their sources change (`gauge-host serve --watch`).

Two kinds of build are watched:
- a gauge project of its own (made by `gauge-host new`, built against the
  installed kit): its configured build folder holds the modules, and a change to
  any file of the project outside its build folders rebuilds it with
  `cmake --build BUILD`;
- this source tree: each gauge's sources in gauges/NAME/ and the code every gauge
  shares in framework/, built with `cmake --build BUILD --target modules`.
Sources are watched by polling their modification times: no file-system
notification library is needed.
"""

import asyncio
import dataclasses
import os
import re

GAUGE_SOURCES = "gauges"
SHARED_SOURCES = "framework"
BUILD_CACHE = "CMakeCache.txt"
TREE_TARGET = "modules"
DEFAULT_BUILD_FOLDER = "build"
DIST_SETTING = "DIST_DIR"  # where this tree's build writes its modules
MODULE_DIR_SETTING = "GAUGE_MODULE_DIR"  # where a project's build writes them (the kit's add_gauge)
SOURCE_SETTING = "CMAKE_HOME_DIRECTORY"
KIT_SETTING = "GaugeKit_DIR"  # find_package(GaugeKit) found the kit

OUTPUT_KEPT_BYTES = 256 * 1024  # of one build's output; the first errors come early
ERROR_LINES_SHOWN = 12
ERROR_LINE = re.compile(r"\berror\b", re.IGNORECASE)
TERMINAL_ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


class LayoutError(Exception):
    """Why --watch cannot work here, as one line."""


@dataclasses.dataclass(frozen=True)
class BuildLayout:
    source: str  # the source tree or the project
    build: str  # its configured CMake build folder
    cmake: str  # the program that builds
    modules: str  # the folder the build writes the modules to
    project: bool  # a gauge project of its own, not this source tree

    def command(self):
        target = [] if self.project else ["--target", TREE_TARGET]
        return [self.cmake, "--build", self.build, *target]


def cache_settings(build):
    """{name: value} of a configured build's CMakeCache.txt, or None when there is none."""
    try:
        with open(os.path.join(build, BUILD_CACHE), encoding="utf-8", errors="replace") as cache:
            text = cache.read()
    except OSError:
        return None
    return {found.group(1): found.group(2).strip()
            for found in re.finditer(r"^([A-Za-z_][A-Za-z0-9_.-]*):[A-Z]+=(.*)$", text, re.MULTILINE)}


def is_source_tree(source):
    return all(os.path.isdir(os.path.join(source, folder)) for folder in (GAUGE_SOURCES, SHARED_SOURCES))


def same_folder(first, second):
    return os.path.realpath(first) == os.path.realpath(second)


def find_layout(modules, source=None, build=None, cmake="cmake"):
    """The build behind the modules in the folder MODULES, and its sources:
    - a project's build folder, when MODULES holds a configured build (or BUILD
      names one) that found the gauge kit: its source is the project the build was
      configured from;
    - else this source tree: by default MODULES' parent and its build/ folder.
    Raises LayoutError when neither is there, or when the build writes its modules
    somewhere else than MODULES."""
    modules = os.path.abspath(modules)
    if build is None and source is None and cache_settings(modules) is not None:
        build = modules
    if build is not None:
        build = os.path.abspath(build)
        settings = cache_settings(build)
        if settings is not None and KIT_SETTING in settings:
            return project_layout(modules, source, build, settings, cmake)
    source = os.path.abspath(source or os.path.dirname(modules))
    if not is_source_tree(source):
        raise LayoutError(f"{source} is not a gauge source tree (no {GAUGE_SOURCES}/ or {SHARED_SOURCES}/), and "
                          f"{build or modules} is not the configured build of a gauge project; "
                          "name them with --source and --build-dir")
    build = build or os.path.join(source, DEFAULT_BUILD_FOLDER)
    settings = cache_settings(build)
    if settings is None:
        raise LayoutError(f"{build} is not a configured build (no {BUILD_CACHE}); run ./build.sh "
                          "or name it with --build-dir")
    written_to = settings.get(DIST_SETTING)
    if written_to and not same_folder(written_to, modules):
        raise LayoutError(f"{build} writes its modules to {written_to}, not to {modules}")
    return BuildLayout(source, build, cmake, modules, project=False)


def project_layout(modules, source, build, settings, cmake):
    configured_from = settings.get(SOURCE_SETTING, "")
    if source is not None and not same_folder(source, configured_from):
        raise LayoutError(f"{build} is the build of {configured_from}, not of {os.path.abspath(source)}")
    written_to = settings.get(MODULE_DIR_SETTING) or build
    if not same_folder(written_to, modules):
        raise LayoutError(f"{build} writes its modules to {written_to}, not to {modules}")
    return BuildLayout(os.path.abspath(configured_from), build, cmake, modules, project=True)


def watched_gauges(layout, modules):
    """The served gauges the build makes: NAME served from the build's NAME.gau,
    with sources in gauges/NAME/ in this source tree."""
    return [name for name, path in modules
            if same_folder(os.path.dirname(path), layout.modules)
            and os.path.basename(path) == name + ".gau"
            and (layout.project or os.path.isdir(os.path.join(layout.source, GAUGE_SOURCES, name)))]


def _is_scratch(name):
    """Editors' hidden, swap and backup files are not sources."""
    return name.startswith(".") or name.endswith("~")


def _is_build(folder):
    """A configured build folder: what it holds is built, not written by hand."""
    return os.path.exists(os.path.join(folder, BUILD_CACHE))


def file_times(folder):
    """{path: (modification time, size)} of every file under FOLDER, build folders
    and editors' scratch left out."""
    seen = {}
    for root, folders, files in os.walk(folder):
        folders[:] = [name for name in folders if not _is_scratch(name) and not _is_build(os.path.join(root, name))]
        for name in files:
            if _is_scratch(name):
                continue
            path = os.path.join(root, name)
            try:
                status = os.stat(path)
            except OSError:  # gone since it was listed
                continue
            seen[path] = (status.st_mtime_ns, status.st_size)
    return seen


class SourceWatch:
    """Which gauges' sources changed since the last look: in this source tree
    gauges/NAME/ for NAME and framework/ for every gauge; in a project, the whole
    project (its build folders left out) for every gauge."""

    def __init__(self, layout, gauges):
        if layout.project:
            self.folders = {}
            self.shared = layout.source
        else:
            self.folders = {name: os.path.join(layout.source, GAUGE_SOURCES, name) for name in gauges}
            self.shared = os.path.join(layout.source, SHARED_SOURCES)
        self.gauges = list(gauges)
        self.seen = self._look()

    def _look(self):
        return {name: file_times(folder) for name, folder in [*self.folders.items(), (None, self.shared)]}

    def changed(self):
        now = self._look()
        before, self.seen = self.seen, now
        if now[None] != before[None]:
            return set(self.gauges)
        return {name for name in self.folders if now[name] != before[name]}


@dataclasses.dataclass
class BuildOutcome:
    ok: bool
    gauges: list  # the gauges this build was for
    errors: dict  # gauge name -> the first error lines, when the build failed


async def run_build(layout):
    """(succeeded, output) of one build, run without a shell."""
    try:
        process = await asyncio.create_subprocess_exec(
            *layout.command(), stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT)
    except OSError as error:
        return False, f"cannot run {layout.cmake}: {error.strerror}"
    try:
        output = await _read_kept(process.stdout)
        status = await process.wait()
    except asyncio.CancelledError:  # the server is closing: no build outlives it
        if process.returncode is None:
            process.kill()
            await process.wait()
        raise
    if status != 0:
        ending = f"ended with exit status {status}" if status > 0 else f"was killed by signal {-status}"
        output = output.rstrip("\n") + f"\nthe build {ending}"
    return status == 0, output


async def _read_kept(stream):
    """The start of a stream, read to its end so the writer never blocks."""
    kept = bytearray()
    while chunk := await stream.read(65536):
        kept += chunk[:max(0, OUTPUT_KEPT_BYTES - len(kept))]
    return kept.decode(errors="replace")


def shown_text(text):
    """Build output fit to show: colour codes dropped, other control characters as \\xHH."""
    text = TERMINAL_ESCAPE.sub("", text)
    return "".join(character if character.isprintable() or character in "\n\t" else f"\\x{ord(character):02x}"
                   for character in text)


def first_error_lines(output, gauge=None):
    """The lines from the first error (the first naming gauges/GAUGE/ when GAUGE is
    given), or the last lines when no line says error; None when GAUGE is given and
    no error names it."""
    lines = shown_text(output).splitlines()
    marker = f"{GAUGE_SOURCES}/{gauge}/"
    for number, line in enumerate(lines):
        if ERROR_LINE.search(line) and (gauge is None or marker in line):
            return "\n".join(lines[number:number + ERROR_LINES_SHOWN])
    if gauge is not None:
        return None
    return "\n".join(lines[-ERROR_LINES_SHOWN:]) or "the build failed without a word"


def errors_by_gauge(output, built, watched):
    """Each watched gauge an error names gets its own first error lines; when no
    error names one, every gauge the build was for gets the first error lines."""
    named = {name: lines for name in watched if (lines := first_error_lines(output, name))}
    return named or {name: first_error_lines(output) for name in built}


class Rebuilder:
    """Polls the sources every INTERVAL seconds and rebuilds after a change, one
    build at a time: changes during a build queue one more build, for all of them."""

    def __init__(self, layout, gauges, interval, on_start, on_finish):
        self.layout = layout
        self.gauges = list(gauges)
        self.watch = SourceWatch(layout, gauges)
        self.interval = interval
        self.on_start = on_start  # async (gauges)
        self.on_finish = on_finish  # async (BuildOutcome)
        self.pending = set()  # changed and not yet built well
        self.changed_meanwhile = set()  # changed since the running build started
        self.building = None  # the gauges of the build running, or None
        self.wanted = asyncio.Event()

    async def run(self):
        builder = asyncio.get_running_loop().create_task(self._build_when_wanted())
        try:
            while True:
                await asyncio.sleep(self.interval)
                if changed := self.watch.changed():
                    self.pending |= changed
                    self.changed_meanwhile |= changed
                    self.wanted.set()
        finally:
            builder.cancel()
            await asyncio.gather(builder, return_exceptions=True)

    def queued(self):
        """The gauges whose changes wait for a build that has not started."""
        return sorted(self.changed_meanwhile)

    async def _build_when_wanted(self):
        while True:
            await self.wanted.wait()
            self.wanted.clear()
            self.changed_meanwhile = set()
            gauges = [name for name in self.gauges if name in self.pending]
            self.building = gauges
            await self.on_start(gauges)
            ok, output = await run_build(self.layout)
            if ok:  # what changed again meanwhile still waits for its build
                self.pending -= set(gauges) - self.changed_meanwhile
            self.building = None
            errors = {} if ok else errors_by_gauge(output, gauges, self.gauges)
            await self.on_finish(BuildOutcome(ok, gauges, errors))
