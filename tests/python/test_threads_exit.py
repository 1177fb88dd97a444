"""Exit, fork, hooks, Ctrl+C and other signals, and sub-interpreters, each
case in a process of its own (threads_exit_script.py) on the interpreter
running the tests, so on every interpreter built; and three races on the
native object's life (delete against a reader, against SetSSOEnable, a
stale pointer object against a new object at the same address)."""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import standin as sd
import threads_harness

S_OK = 0
E_UNKNOWN = -2147483647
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


@pytest.mark.parametrize("kept", [True, False], ids=["object_kept", "object_left_in_a_global"])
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
    # A wait for calls that are not there ends only at the bound; a quick
    # exit on a busy machine under a sanitizer takes about a second.
    assert seconds < EXIT_BOUND, "the exit took %.2f s\n%s" % (seconds, child.describe())


# What a thread of the parent is in the middle of when the process forks, and
# what the child's UnInit then finds: the object still set up, or already
# taken down by that thread.
FORK_UNDER_WAY = [("uninit", E_NO_INIT), ("handoff", E_NO_INIT), ("delivery", S_OK), ("waiting", S_OK),
                  ("bursts", S_OK)]
FORK_ROUNDS = 3
SLOW = 4 if os.environ.get("NIMBO_SANITIZED") else 1


@pytest.mark.timeout(120 * SLOW)
@pytest.mark.parametrize("under_way,child_uninit", FORK_UNDER_WAY, ids=[row[0] for row in FORK_UNDER_WAY])
def test_a_forked_child_waits_for_nothing_a_thread_of_the_parent_held(under_way, child_uninit):
    # Each round forks one child per action (threads_exit_script.CHILD_ACTIONS):
    # UnInit, delete, drop and collect, UnInit then a fresh Init, SignIn and
    # UnInit, the object left to the interpreter's exit, the object kept for
    # ever. Every call in the child returns and every child exits, quickly.
    actions = ["uninit", "delete", "drop", "init", "exit", "keep"]
    env = None
    if "TSAN_OPTIONS" in os.environ:
        # ThreadSanitizer cannot follow a child of a threaded process that
        # starts threads (it finds their ids in use): the children start
        # none, neither a watchdog (the parent bounds its wait for them) nor,
        # through a fresh Init, the library's.
        actions.remove("init")
        env = {"TSAN_OPTIONS": os.environ["TSAN_OPTIONS"] + ":die_after_fork=0", "NIMBO_FORK_NO_WATCHDOG": "1"}
    elif "ASAN_OPTIONS" in os.environ and under_way == "bursts":
        # AddressSanitizer's allocator may be locked, at the fork, by one of
        # the parent's threads that was allocating (the bursts' threads
        # always are), and its runtime here does not take that lock across
        # a fork: the child then blocks for ever in its first allocation of
        # that size, by its own thread or by one it starts (seen: the
        # watchdog's thread blocked in malloc as it started; with the
        # children starting no thread of their own, a child that deleted
        # its object still blocked now and then). Not a fault of the
        # module: the plain and ThreadSanitizer runs cover this row.
        pytest.skip("AddressSanitizer's allocator cannot be forked while other threads allocate")
    child = run("fork_while", under_way, FORK_ROUNDS, ",".join(actions), leaks=False, timeout=100 * SLOW, env=env)
    result = child.expect_clean()
    expected = {"uninit": {"uninit": child_uninit}, "delete": {"deleted": True}, "drop": {"dropped": True},
                "init": {"uninit": child_uninit, "init": S_OK, "signin": S_OK, "again": S_OK}, "exit": {},
                "keep": {}}
    expected = {action: expected[action] for action in actions}
    assert sorted(result["children"]) == sorted(expected), child.describe()
    for action, forks in result["children"].items():
        assert len(forks) == FORK_ROUNDS
        for fork in forks:
            assert fork["status"] == 0 and fork["reported"] is not None, (action, fork, child.describe())
            exit_s = fork["reported"].pop("exit_s")
            assert fork["reported"] == expected[action], (action, fork, child.describe())
            # Nothing is under way in the child: its exit does not wait for
            # the callables' two seconds.
            assert exit_s < 1.5 * SLOW, (action, fork, child.describe())
    # The parent's own calls ended as usual.
    assert all(value in (S_OK, E_NO_INIT, None, {"value": S_OK}) for value in result["parent"]), child.describe()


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


METHODS = {"SignIn": (E_USER_ABORT, E_AUTH_FAILED), "SignOut": (E_USER_ABORT, E_AUTH_FAILED),
           "GetUserInfo": ({}, PROFILE)}
# What a waiting method returns when it cannot wait (inside the callable,
# or in a signal handler inside a wait of the same object).
CANNOT_WAIT = {"SignIn": E_UNKNOWN, "SignOut": E_UNKNOWN, "GetUserInfo": {}}


def check_ctrl_c_on_main(result, method):
    own = METHODS[method][1]
    assert result["first"] == {"error": "KeyboardInterrupt: "}
    # The interrupted request's outcome came afterwards and was dropped: the
    # next call got its own.
    assert result["next"] == {"value": own}
    assert (result["requests"], result["uninit"]) == (2, S_OK)


def check_handler_goes_on(result, method):
    held, own = METHODS[method]
    assert result["first"] == {"value": held}
    assert result["next"] == {"value": own}
    assert (result["requests"], result["uninit"]) == (2, S_OK)


def check_other_thread_left_alone(result, method):
    check_handler_goes_on(result, method)
    assert result["main"] == "interrupted"
    assert result["still_waiting"] is True


def check_nested(result, outer, nested):
    # The handler's call returned at once and asked nothing of the kernel;
    # the interrupted call then got its own outcome (reason 8, or the
    # profile).
    assert result["nested"] == {"value": CANNOT_WAIT[nested]}
    assert result["outer"] == {"value": E_AUTH_FAILED if outer != "GetUserInfo" else PROFILE}
    assert (result["requests"], result["uninit"]) == (1, S_OK)


def check_capture(result, rounds):
    # Each call gave up while its outcome's profile was being captured; the
    # next call got its own.
    assert result["interrupted"] == rounds
    assert result["next"] == ["next-%d" % index for index in range(rounds)]
    assert result["uninit"] == S_OK


# Signals while a method waits: the script's case and its arguments, and
# the check with its own arguments.
INTERRUPTS = [pytest.param("interrupt", ("main", method), check_ctrl_c_on_main, (method,), id="ctrl_c_main-" + method)
              for method in METHODS] + [
    pytest.param("interrupt", ("handler", "SignIn"), check_handler_goes_on, ("SignIn",), id="handler_records-SignIn"),
    pytest.param("interrupt", ("other", "SignIn"), check_other_thread_left_alone, ("SignIn",),
                 id="ctrl_c_other-SignIn"),
    pytest.param("interrupt_nested", ("SignIn", "SignIn"), check_nested, ("SignIn", "SignIn"),
                 id="handler_calls-SignIn-in-SignIn"),
    pytest.param("interrupt_nested", ("GetUserInfo", "GetUserInfo"), check_nested, ("GetUserInfo", "GetUserInfo"),
                 id="handler_calls-GetUserInfo-in-GetUserInfo"),
    pytest.param("interrupt_nested", ("SignOut", "SignIn"), check_nested, ("SignOut", "SignIn"),
                 id="handler_calls-SignIn-in-SignOut"),
    pytest.param("interrupt_capture", (3, 3000), check_capture, (3,), id="ctrl_c_during_capture"),
]


@pytest.mark.parametrize("script_case,args,check,expected", INTERRUPTS)
def test_signals_while_a_method_waits(script_case, args, check, expected):
    child = run(script_case, *args)
    result = child.expect_clean()
    try:
        check(result, *expected)
    except AssertionError as failure:
        raise AssertionError("%s\n%s" % (failure, child.describe())) from None


def sub_interpreters(how):
    """Whether this interpreter makes sub-interpreters that way."""
    names = ["_testcapi"] if how == "legacy" else ["_interpreters", "_xxsubinterpreters"]
    for name in names:
        try:
            __import__(name)
            return True
        except ImportError:
            pass
    return False


@pytest.mark.parametrize("how", ["legacy", "isolated"])
@pytest.mark.parametrize("order", ["fresh", "after"])
def test_importing_the_module_in_a_sub_interpreter_raises_import_error(order, how):
    if not sub_interpreters(how):
        pytest.skip("this interpreter makes no %s sub-interpreters" % how)
    # Repeated: a refused import that left state behind crashed the process
    # at its exit, or when the sub-interpreter was destroyed, most times.
    for _ in range(3):
        child = run("subinterpreter", order, how)
        result = child.expect_clean()  # exit status 0 after the interpreter's exit
        assert result["got"].startswith("ImportError: "), child.describe()
        assert "interpreter" in result["got"].lower(), result["got"]
        # Refused before SWIG's runtime set anything up there.
        assert result["runtime"] is False, child.describe()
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


def test_a_callable_registered_while_its_object_is_deleted_is_never_released_off_the_interpreter_lock():
    # Rounds of the race; before the fix, each round that lost it crashed
    # (or died in a fatal error) once the Uninitialize thread freed the
    # object.
    child = run("set_callable_racing_delete", 10)
    result = child.expect_clean()
    assert result["uninit_inside"] == [S_OK] * 10, child.describe()
    # Every callable registered, stored or refused, has been freed.
    assert result["left_alive"] == 0, child.describe()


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
