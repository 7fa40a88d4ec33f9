#!/usr/bin/env python3
"""Checks of what `cmake --install` delivers, run by ctest (label "install").

  setup BUILD SCRATCH          installs BUILD with --prefix /usr into DESTDIR=SCRATCH/root
  tree BUILD SCRATCH           that tree holds exactly the expected files, with sound modes
  activation BUILD SCRATCH     the installed units start the installed daemon through socket
                               activation, on the socket path the daemon computes itself
  cleanup BUILD SCRATCH        removes SCRATCH
  units-verify BUILD SCRATCH BINARY
                               systemd-analyze verify on the units installed with a real
                               prefix (skipped, exit 77, without systemd-analyze)
  unit-prefixes BUILD SCRATCH  the service unit installed under a relative prefix and under
                               one holding "%" runs the daemon by its absolute path, "%"
                               written as "%%"
  manpage PAGE BINARY          every option and token variable of BINARY's usage text has
                               its place in the manual page, and every option the page
                               describes is one the daemon knows

The cmake to install with is $QM_CMAKE (else `cmake` on the PATH).
"""
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
# Only reached when something is wrong; a loaded machine may be slow.
WAIT_SECONDS = 60
PREFIX = "/usr"
UNIT_DIR = "lib/systemd/user"
PROGRAMS = ["quillmered", "glimmark", "skimlet", "emberdot"]
EXPECTED_FILES = (
    [f"usr/bin/{p}" for p in PROGRAMS]
    + [f"usr/share/man/man1/{p}.1" for p in PROGRAMS]
    + [f"usr/{UNIT_DIR}/quillmered@.socket", f"usr/{UNIT_DIR}/quillmered@.service"]
    + [
        "usr/share/doc/quillmered/README.md",
        "usr/share/doc/quillmered/protocol.md",
        "usr/share/doc/quillmered/examples/agent_client.py",
        "usr/share/doc/quillmered/examples/hello-status.mjs",
    ]
)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def finish():
    for message in failures:
        print("FAIL:", message)
    return 1 if failures else 0


def cmake():
    return os.environ.get("QM_CMAKE") or shutil.which("cmake") or "cmake"


def run_install(build, prefix, destdir=None, component=None, cwd=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    command = [cmake(), "--install", build, "--prefix", prefix]
    if component:
        command += ["--component", component]
    done = subprocess.run(command, env=env, capture_output=True, text=True, cwd=cwd)
    if done.returncode != 0:
        print(done.stdout, done.stderr, sep="\n")
        raise SystemExit(f"{' '.join(command)} failed with {done.returncode}")


def read_unit(path):
    """A unit file as {section: {key: [values]}} (comments and blank lines skipped)."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def one(unit, section, key):
    values = unit.get(section, {}).get(key, [])
    check(len(values) == 1, f"[{section}] {key}= is set {len(values)} times, not once")
    return values[0] if values else ""


# ---- setup, cleanup ---------------------------------------------------------------------


def cmd_setup(build, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    run_install(build, PREFIX, destdir=os.path.join(scratch, "root"))
    return 0


def cmd_cleanup(build, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


# ---- tree -------------------------------------------------------------------------------


def cmd_tree(build, scratch):
    root = os.path.join(scratch, "root")
    found = set()
    for directory, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    expected = set(EXPECTED_FILES)
    check(not (expected - found), f"missing from the install: {sorted(expected - found)}")
    check(not (found - expected), f"installed but not expected: {sorted(found - expected)}")

    for relative in sorted(found & expected):
        mode = stat.S_IMODE(os.lstat(os.path.join(root, relative)).st_mode)
        if relative.startswith("usr/bin/"):
            check(mode == 0o755, f"{relative} has mode {mode:o}, not 755")
        else:
            check(mode == 0o644, f"{relative} has mode {mode:o}, not 644")

    # The installed daemon runs from its place.
    binary = os.path.join(root, "usr/bin/quillmered")
    if os.path.exists(binary):
        version = subprocess.run([binary, "--version"], capture_output=True, text=True, env={})
        check(version.returncode == 0 and version.stdout.startswith("quillmered/"),
              f"installed quillmered --version: {version.returncode} {version.stdout!r}")

    # The companions' pages lead to the daemon's page.
    for program in PROGRAMS[1:]:
        page = os.path.join(root, f"usr/share/man/man1/{program}.1")
        if os.path.exists(page):
            with open(page, encoding="utf-8") as f:
                check(f.read() == ".so man1/quillmered.1\n", f"{program}.1 does not lead to quillmered.1")

    # The service names the daemon where this install put it: the prefix given to
    # `cmake --install`, not the one the build was configured with.
    service = os.path.join(root, f"usr/{UNIT_DIR}/quillmered@.service")
    if os.path.exists(service):
        argv = shlex.split(one(read_unit(service), "Service", "ExecStart"))
        check(argv[:1] == [f"{PREFIX}/bin/quillmered"], f"ExecStart runs {argv[:1]}, not {PREFIX}/bin/quillmered")
    return finish()


# ---- activation -------------------------------------------------------------------------


class StderrLines:
    """The lines a child writes to its stderr pipe, read as they come."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.text = ""
        self.selector = selectors.DefaultSelector()
        self.selector.register(pipe, selectors.EVENT_READ)

    def wait_for(self, wanted, seconds=WAIT_SECONDS):
        """Reads until `wanted` (a text) shows up; False on end of stream or deadline."""
        deadline = time.monotonic() + seconds
        while wanted not in self.text:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                return False
            chunk = os.read(self.pipe.fileno(), 65536)
            if not chunk:
                return False
            self.text += chunk.decode("utf-8", "replace")
        return True


def expand(text, specifiers):
    """The unit specifiers this test knows; any other one is a failure."""
    def one_specifier(match):
        letter = match.group(1)
        if letter == "%":
            return "%"
        check(letter in specifiers, f"specifier %{letter} in {text!r} is not one this test expands")
        return specifiers.get(letter, "")
    return re.sub(r"%(.)", one_specifier, text)


def launch_by_hand(listen_path, argv, env):
    """What systemd-socket-activate does: the listening socket on descriptor 3, announced
    with LISTEN_FDS=1 and the daemon's own pid in LISTEN_PID."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(listen_path)
    os.chmod(listen_path, 0o600)
    listener.listen(16)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(listener.fileno(), 3)
            os.set_inheritable(3, True)
            os.dup2(write_end, 2)
            child_env = dict(env, LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")
            os.execve(argv[0], argv, child_env)
        finally:
            os._exit(127)
    os.close(write_end)
    listener.close()
    return pid, os.fdopen(read_end, "rb", buffering=0)


def upgrade_status(connection):
    connection.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    connection.settimeout(WAIT_SECONDS)
    reply = b""
    while b"\r\n" not in reply:
        chunk = connection.recv(4096)
        if not chunk:
            break
        reply += chunk
    return reply.split(b"\r\n", 1)[0].decode("latin-1")


def wait_exit(pid, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def cmd_activation(build, scratch):
    root = os.path.join(scratch, "root")
    units = os.path.join(root, "usr", UNIT_DIR)
    socket_unit = read_unit(os.path.join(units, "quillmered@.socket"))
    service_unit = read_unit(os.path.join(units, "quillmered@.service"))
    check(one(socket_unit, "Socket", "SocketMode") == "0600", "the socket unit does not make the socket 0600")
    check(one(socket_unit, "Socket", "DirectoryMode") == "0700", "the socket unit does not make directories 0700")
    check("quillmered@%i.socket" in service_unit.get("Unit", {}).get("Requires", []),
          "the service does not require its instance's socket")

    work = tempfile.mkdtemp(prefix="qm-activation-")
    if len(work) > 40:
        # The units suit socket paths of at most 103 bytes; a long $TMPDIR would leave
        # the daemon on its fallback path under /tmp.
        shutil.rmtree(work)
        work = tempfile.mkdtemp(prefix="qm-activation-", dir="/tmp")
    try:
        # A workspace name that needs quoting and escaping.
        workspace = os.path.join(work, "my work-space")
        config = os.path.join(work, "config")
        specifiers = {"f": workspace, "E": config}
        listen_path = expand(one(socket_unit, "Socket", "ListenStream"), specifiers)
        argv = [expand(word, specifiers) for word in shlex.split(one(service_unit, "Service", "ExecStart"))]
        if failures:
            return finish()
        if not check(argv[0].startswith(PREFIX + "/"), f"ExecStart runs {argv[0]}, outside {PREFIX}"):
            return finish()
        argv[0] = root + argv[0]

        # The env file the service reads: the token and the service address, since an
        # activated service does not inherit the user's shell environment.
        env_file = argv[argv.index("--env-file") + 1] if "--env-file" in argv else ""
        if not check(env_file.startswith(config + "/"), f"the service's env file {env_file!r} is not under %E"):
            return finish()
        os.makedirs(os.path.dirname(env_file), mode=0o700)
        descriptor = os.open(env_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(descriptor, b"QUILLMERE_TOKEN=tok-activation\nZENTRI_API_ROOT=https://collab.invalid\n")
        os.close(descriptor)

        # The socket unit creates the directories with DirectoryMode=.
        os.makedirs(os.path.dirname(listen_path), mode=0o700)
        clean_env = {"PATH": "/usr/bin:/bin"}
        launcher = shutil.which("systemd-socket-activate")
        if launcher:
            child = subprocess.Popen([launcher, "-l", listen_path, *argv], env=clean_env, stderr=subprocess.PIPE)
            pid, err = child.pid, child.stderr
            lines = StderrLines(err)
            if not check(lines.wait_for("Listening on"), f"systemd-socket-activate did not listen: {lines.text}"):
                child.kill()
                child.wait()
                return finish()
        else:
            print("systemd-socket-activate not found: the listener is handed over by this test")
            pid, err = launch_by_hand(listen_path, argv, clean_env)
            lines = StderrLines(err)

        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(listen_path)
        # The daemon took the socket over, on the path it computes for the workspace.
        check(lines.wait_for(" (activated) (") and f" on {listen_path} (activated) (" in lines.text,
              f"no activated start line naming {listen_path}: {lines.text}")
        check(upgrade_status(connection) == "HTTP/1.1 101 Switching Protocols",
              "the connection that started the daemon is not served")
        connection.close()
        os.kill(pid, signal.SIGTERM)
        code = wait_exit(pid)
        lines.wait_for("quillmered: stopped", seconds=5)
        err.close()
        check(code == 0, f"the daemon ended with {code} after SIGTERM: {lines.text}")
        check(os.path.exists(listen_path), "the daemon removed the socket it was handed")
        check(not os.path.exists(os.path.join(workspace, "state", "loomwell-session.lock")),
              "the lock file is left behind")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish()


# ---- units-verify -----------------------------------------------------------------------


def cmd_units_verify(build, scratch, binary):
    analyze = shutil.which("systemd-analyze")
    escape = shutil.which("systemd-escape")
    if not analyze or not escape:
        print("systemd-analyze or systemd-escape not found: skipped")
        return SKIP
    shutil.rmtree(scratch, ignore_errors=True)
    prefix = os.path.join(scratch, "prefix")
    try:
        # Installed with a real prefix, so that the service's ExecStart names a file that
        # exists: the daemon of this build.
        run_install(build, prefix, component="systemd")
        os.makedirs(os.path.join(prefix, "bin"))
        os.symlink(binary, os.path.join(prefix, "bin", "quillmered"))
        instance = subprocess.run([escape, "--path", "/srv/my work-space"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        instances = os.path.join(scratch, "instances")
        os.makedirs(instances)
        names = []
        for kind in ("socket", "service"):
            name = os.path.join(instances, f"quillmered@{instance}.{kind}")
            os.symlink(os.path.join(prefix, UNIT_DIR, f"quillmered@.{kind}"), name)
            names.append(name)
        runtime_dir = os.path.join(scratch, "run")
        os.makedirs(runtime_dir, mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir)
        done = subprocess.run([analyze, "--user", "--man=no", "verify", *names], env=env, capture_output=True,
                              text=True)
        # Warnings (an unknown key, say) leave the exit status at 0: any output fails.
        check(done.returncode == 0 and not done.stdout.strip() and not done.stderr.strip(),
              f"systemd-analyze verify: {done.returncode}\n{done.stdout}{done.stderr}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return finish()


# ---- unit-prefixes ----------------------------------------------------------------------


def cmd_unit_prefixes(build, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    build = os.path.abspath(build)
    try:
        # (prefix as given, where the install runs, the program's absolute path)
        cases = [
            ("rel/prefix", scratch, os.path.join(scratch, "rel/prefix/bin/quillmered")),
            ("./a/../b", scratch, os.path.join(scratch, "b/bin/quillmered")),
            (os.path.join(scratch, "100%done"), None, os.path.join(scratch, "100%done/bin/quillmered")),
        ]
        for prefix, cwd, program in cases:
            run_install(build, prefix, component="systemd", cwd=cwd)
            root = prefix if os.path.isabs(prefix) else os.path.join(cwd, prefix)
            unit = read_unit(os.path.join(root, UNIT_DIR, "quillmered@.service"))
            written = shlex.split(one(unit, "Service", "ExecStart"))[0]
            check(written == program.replace("%", "%%"), f"prefix {prefix!r}: ExecStart runs {written!r}")
            check(expand(written, {}) == program, f"prefix {prefix!r}: ExecStart reads as {expand(written, {})!r}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return finish()


# ---- manpage ----------------------------------------------------------------------------


def plain(roff):
    """Roff source without the escapes that matter here (dashes, fonts)."""
    text = roff.replace("\\-", "-").replace("\\&", "").replace("\\c", "")
    return re.sub(r"\\f[BIRP]", "", text)


def section(page, title):
    match = re.search(r"^\.SH " + re.escape(title) + r"\n(.*?)(?=^\.SH |\Z)", page, re.S | re.M)
    check(match is not None, f"the manual page has no {title} section")
    return match.group(1) if match else ""


def tags(text):
    """The tag lines of the section's .TP items."""
    lines = text.split("\n")
    return [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP")]


def cmd_manpage(page_path, binary):
    binary = os.path.abspath(binary)
    with open(page_path, encoding="utf-8") as f:
        page = plain(f.read())
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True, env={}).stdout
    usage_lines = usage.split("\n")
    token_line = next((i for i, line in enumerate(usage_lines) if line.startswith("The token")), None)
    if not check(token_line is not None, f"no token line in the usage text:\n{usage}"):
        return finish()
    usage_options = set(re.findall(r"--[a-z][a-z0-9-]*", "\n".join(usage_lines[:token_line])))
    token_variables = [name.strip() for name in usage_lines[token_line + 1].split(",")]
    exit_codes = re.findall(r"(\d+) ", next((line for line in usage_lines if line.startswith("Exit:")), ""))
    check(len(usage_options) >= 10 and len(token_variables) >= 5 and exit_codes,
          f"the usage text did not parse:\n{usage}")

    option_tags = tags(section(page, "OPTIONS"))
    described = set()
    for tag in option_tags:
        described.update(re.findall(r"(?<![\w-])--?[a-z][a-z0-9-]*", tag))
    for option in sorted(usage_options - described):
        check(False, f"{option} of the usage text has no entry under OPTIONS")

    # Every option the page describes is one the daemon knows.
    with tempfile.TemporaryDirectory(prefix="qm-manpage-") as cwd:
        for option in sorted(described):
            done = subprocess.run([binary, option, "x"], capture_output=True, text=True, env={}, cwd=cwd)
            check("unknown argument" not in done.stderr, f"the page describes {option}, which the daemon refuses")

    environment = section(page, "ENVIRONMENT")
    for name in token_variables:
        check(name in environment, f"{name} of the usage text is not under ENVIRONMENT")
    status_tags = [tag.replace(".B", "").strip() for tag in tags(section(page, "EXIT STATUS"))]
    check(status_tags == exit_codes, f"EXIT STATUS lists {status_tags}, the usage text {exit_codes}")
    return finish()


COMMANDS = {
    "setup": (cmd_setup, 2),
    "tree": (cmd_tree, 2),
    "activation": (cmd_activation, 2),
    "cleanup": (cmd_cleanup, 2),
    "units-verify": (cmd_units_verify, 3),
    "unit-prefixes": (cmd_unit_prefixes, 2),
    "manpage": (cmd_manpage, 2),
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS or len(sys.argv) - 2 != COMMANDS[sys.argv[1]][1]:
        sys.exit(__doc__)
    function, _ = COMMANDS[sys.argv[1]]
    sys.exit(function(*sys.argv[2:]))
