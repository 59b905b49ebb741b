"""A command run as a terminal runs a job, for the tests that send it
Ctrl-C: SIGINT to its whole process group."""

import contextlib
import os
import select
import signal
import subprocess


def interruptible():
    """preexec_fn: SIGINT as a terminal's foreground job has it: a shell
    that started this suite in the background may have left it ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@contextlib.contextmanager
def interrupted_once_started(test, command, env, started_variable, not_started, stopped, timeout=60):
    """Runs command in a process group of its own, env[started_variable]
    naming the pipe on which a stand-in tool writes "started" and then
    waits. Yields the process once it has, for the caller to look at what
    exists then; then sends SIGINT to the group and waits. The process is
    always reaped and its pipes closed. not_started, stopped: what the test
    fails with if the stand-in was not started within timeout seconds, or
    the command ended before it."""
    started_read, started_write = os.pipe()
    env = dict(env, **{started_variable: str(started_write)})
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, pass_fds=(started_write,), start_new_session=True,
                               preexec_fn=interruptible)
    os.close(started_write)
    try:
        # Either the stand-in writes, or every writer is gone (EOF).
        readable, _, _ = select.select([started_read], [], [], timeout)
        test.assertTrue(readable, "%s within %d s" % (not_started, timeout))
        if os.read(started_read, 100) != b"started\n":
            process.wait(timeout=60)
            test.fail("%s: %s" % (stopped, process.stderr.read().decode()))
        yield process
        os.killpg(process.pid, signal.SIGINT)
        process.wait(timeout=60)
    finally:
        os.close(started_read)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stdout.close()
        process.stderr.close()
