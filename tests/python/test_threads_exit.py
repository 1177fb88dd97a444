"""Exit, fork, hooks, Ctrl+C and sub-interpreters, each case in a process of
its own (threads_exit_script.py) on the interpreter running the tests, so
on every interpreter built; and two races on the native object's life
(delete against a reader, a stale pointer object against a new object at
the same address)."""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import standin as sd
import threads_harness

S_OK = 0
E_NO_INIT = -2147483644
E_USER_ABORT = -2147483631
E_AUTH_FAILED = -2147483630
PROFILE = {"UserID": sd.DEFAULT_PROFILE["UserID"]}
SCRIPT = "threads_exit_script.py"
RUNS = 20
PARALLEL = max(2, min(6, os.cpu_count() or 2))
EXIT_BOUND = 2.0  # seconds that calls of the callable under way get at exit


def run(*args, **kwargs):
    return threads_harness.run(SCRIPT, *args, **kwargs)


def moment(child, line_start):
    """The monotonic time at the end of the child's line that begins so."""
    for line in child.out.splitlines():
        if line.startswith(line_start):
            return float(line.rsplit(" at ", 1)[1])
    raise AssertionError("no line %r\n%s" % (line_start, child.describe()))


def expect_left(child):
    """Exit status 0 after "leaving", without an abort or a fatal error."""
    assert child.status == 0 and "leaving:" in child.out, child.describe()
    for sign in ("terminate called", "Fatal Python error", "AddressSanitizer", "runtime error:"):
        assert sign not in child.err, child.describe()


@pytest.mark.timeout(240)  # batches of runs, each bounded by its own watchdog
def test_threads_dropping_set_up_objects_while_the_interpreter_exits():
    with ThreadPoolExecutor(PARALLEL) as pool:
        children = list(pool.map(lambda index: run("drop_while_finalising", 4, name="run %d" % index, leaks=False),
                                 range(RUNS)))
    failed = []
    for child in children:
        try:
            expect_left(child)
            assert " 0 events received" not in child.out, child.describe()
        except AssertionError as failure:
            failed.append(str(failure))
    assert not failed, "%d of %d runs failed:\n%s" % (len(failed), RUNS, "\n".join(failed[:3]))


@pytest.mark.parametrize("kept", [True, False], ids=["object_kept", "object_destroyed_at_exit"])
def test_a_callable_that_never_returns_does_not_keep_the_process_from_exiting(kept):
    # The child's own watchdog ends it with its stacks (and status 1) if the
    # exit waits for the callable for ever.
    child = run("callable_never_returns", int(kept), leaks=False)
    expect_left(child)
    # The module's exit function waits for the blocked call at most the
    # bound (the stand-in then gives its own threads a while of its own).
    seconds = moment(child, "exit functions ended") - moment(child, "leaving:")
    assert seconds < EXIT_BOUND + 1.0, "the exit functions took %.2f s\n%s" % (seconds, child.describe())


@pytest.mark.parametrize("what", ["import", "set_up"])
def test_the_exit_is_quick_when_no_call_of_the_callable_is_under_way(what):
    child = run("exit_when_idle", what)
    seconds = time.monotonic() - moment(child, "leaving:")
    expect_left(child)
    assert seconds < EXIT_BOUND / 2, "the exit took %.2f s\n%s" % (seconds, child.describe())


def test_a_child_forked_during_a_delivery_exits():
    child = run("fork_during_delivery", leaks=False)
    result = child.expect_clean()
    assert result["child_status"] == 0, child.describe()
    assert "child leaving" in child.out
    assert result["uninit"] == S_OK


@pytest.mark.parametrize("source", ["raises", "exits", "del_raises"])
@pytest.mark.parametrize("hook", ["excepthook", "unraisablehook"])
def test_a_hook_calling_sys_exit_while_an_exception_is_reported(hook, source):
    child = run("hook_calls_exit", hook, source)
    result = child.expect_clean()  # the process went on to its end
    assert result["delivered"] == [1, 1, 1], child.describe()
    # Every event reached the callable registered at the time.
    assert result["events"] == [sd.ACTION_SSO_SIGNIN] * 3
    assert result["uninit"] == S_OK
    # sys.excepthook sees each exception the callable raises, except a
    # SystemExit (printed without it); sys.unraisablehook sees the error of
    # the replaced callable's __del__.
    calls = {("excepthook", "raises"): 3, ("unraisablehook", "del_raises"): 1}.get((hook, source), 0)
    assert result["hook_calls"] == calls, child.describe()
    if result["hook_calls"]:
        # The SystemExit from the hook is printed, not acted on.
        assert "SystemExit" in child.err, child.describe()
    if source == "exits":
        assert "SystemExit: 4" in child.err, child.describe()


METHODS = [("SignIn", E_USER_ABORT, E_AUTH_FAILED), ("SignOut", E_USER_ABORT, E_AUTH_FAILED),
           ("GetUserInfo", {}, PROFILE)]


@pytest.mark.parametrize("method,held,own", METHODS, ids=[m[0] for m in METHODS])
def test_ctrl_c_ends_a_wait_on_the_main_thread_and_the_object_keeps_working(method, held, own):
    child = run("interrupt", "main", method)
    result = child.expect_clean()
    assert result["first"] == {"error": "KeyboardInterrupt: "}, child.describe()
    # The interrupted request's outcome came afterwards and was dropped: the
    # next call got its own.
    assert result["next"] == {"value": own}, child.describe()
    assert (result["requests"], result["uninit"]) == (2, S_OK)


@pytest.mark.parametrize("method,held,own", METHODS[:1], ids=["SignIn"])
def test_a_signal_handler_runs_while_the_main_thread_waits_and_the_wait_goes_on(method, held, own):
    child = run("interrupt", "handler", method)
    result = child.expect_clean()
    assert result["first"] == {"value": held}, child.describe()
    assert result["next"] == {"value": own}
    assert (result["requests"], result["uninit"]) == (2, S_OK)


@pytest.mark.parametrize("method,held,own", METHODS[:1], ids=["SignIn"])
def test_ctrl_c_leaves_a_wait_on_another_thread_alone(method, held, own):
    child = run("interrupt", "other", method)
    result = child.expect_clean()
    assert result["main"] == "interrupted", child.describe()
    assert result["still_waiting"] is True
    assert result["first"] == {"value": held}
    assert result["next"] == {"value": own}
    assert (result["requests"], result["uninit"]) == (2, S_OK)


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 and later refuse the module in sub-interpreters themselves")
@pytest.mark.parametrize("order", ["fresh", "after"])
def test_importing_the_module_in_a_sub_interpreter_raises_import_error(order):
    pytest.importorskip("_testcapi")
    child = run("subinterpreter", order)
    result = child.expect_clean()
    assert result["got"].startswith("ImportError: "), child.describe()
    assert "interpreter" in result["got"].lower(), result["got"]
    # The main interpreter's module works either way.
    assert (result["signin"], result["uninit"]) == (S_OK, S_OK)


def test_delete_racing_a_reader_on_an_object_never_set_up():
    child = run("delete_racing_reader", 300)
    result = child.expect_clean()
    allowed_values = {"PyNimboWrapper_GetAccessToken": None, "PyNimboWrapper_GetSignInUrl": None,
                      "PyNimboWrapper_GetMemberToken": None, "PyNimboWrapper_UnInit": E_NO_INIT,
                      "PyNimboWrapper_SignOut": E_NO_INIT}
    allowed = {"%s -> %r" % item for item in allowed_values.items()}
    allowed |= {"TypeError: in method '%s', argument 1 of type 'PyNimboWrapper *'" % name for name in allowed_values}
    seen = result["seen"]
    assert set(seen) <= allowed, child.describe()
    # Every round's reader ended on the refusal once the object was gone.
    assert sum(n for key, n in seen.items() if key.startswith("TypeError")) == 300


def test_a_stale_pointer_object_is_refused_and_the_object_at_its_address_untouched():
    child = run("stale_pointer")
    result = child.expect_clean()
    if not result["reused"]:
        pytest.skip("the allocator gave no new object the freed address (a sanitizer's quarantine)")
    assert result["init"] == S_OK
    assert result["refused"] == {
        "error": "TypeError: in method 'PyNimboWrapper_UnInit', argument 1 of type 'PyNimboWrapper *'"}, child.describe()
    assert result["kernel"] == sd.KERNEL_INITIALIZED
    assert (result["signin"], result["uninit"]) == (S_OK, S_OK)
