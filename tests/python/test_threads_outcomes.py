"""Each call its own outcome, take-down while calls wait, extend data while
a sign-in waits, and a second Init from another folder; each case in a
process of its own (threads_outcomes_script.py) under a watchdog, since
the faults these catch hang."""
import pytest

import standin as sd
import threads_harness

S_OK = 0
E_UNKNOWN = -2147483647
E_NO_INIT = -2147483644
E_CONNECT_FAIL = -2147483643
E_USER_ABORT = -2147483631
E_AUTH_FAILED = -2147483630
E_MAXLOGIN_REACHED = -2147483629
E_CLIENT_REVOKED = -2147483628
E_GEN_AUTHINFO_FAIL = -2147483627
E_DLL_LOAD_FAIL = -2130706431
REASON = {0: S_OK, 1: E_CONNECT_FAIL, 7: E_USER_ABORT, 8: E_AUTH_FAILED, 9: E_MAXLOGIN_REACHED,
          10: E_CLIENT_REVOKED, 11: E_GEN_AUTHINFO_FAIL}
PROFILE = {"UserID": sd.DEFAULT_PROFILE["UserID"]}

ACTIONS = [pytest.param(sd.ACTION_SIGNIN, id="SignIn"), pytest.param(sd.ACTION_SIGNOUT, id="SignOut"),
           pytest.param(sd.ACTION_USERINFO, id="GetUserInfo")]


def run(*args, **kwargs):
    child = threads_harness.run("threads_outcomes_script.py", *args, **kwargs)
    return child, child.expect_clean()


def own(action, reason):
    """What the call returns for an outcome of its own with this reason
    (GetUserInfo: the profile for reason 0, {} for a failure)."""
    if action == sd.ACTION_USERINFO:
        return PROFILE if reason == 0 else {}
    return REASON[reason]


@pytest.mark.parametrize("action", ACTIONS)
def test_an_outcome_that_came_before_any_request_is_dropped(action):
    # The stray outcome carries reason 7; the request's own, held back until
    # the call is known to wait, reason 8 (GetUserInfo: a profile).
    child, result = run("stray_before_request", action)
    assert result["result"] == {"value": own(action, 8 if action != sd.ACTION_USERINFO else 0)}, child.describe()
    assert result["returned_before_release"] is False


@pytest.mark.parametrize("action", ACTIONS)
def test_a_second_outcome_for_one_request_is_dropped(action):
    child, result = run("second_outcome", action)
    first_reason, next_reason = (8, 9) if action != sd.ACTION_USERINFO else (0, 1)
    assert result["deliveries"] == 3, child.describe()  # two for the first request, one for the next
    assert result["first"] == {"value": own(action, first_reason)}
    assert result["second"] == {"value": own(action, next_reason)}, child.describe()
    assert result["returned_before_release"] is False


@pytest.mark.parametrize("action", ACTIONS)
def test_an_outcome_delivered_inside_the_starting_call_counts_once(action):
    child, result = run("inside_start", action)
    first_reason, next_reason = (8, 9) if action != sd.ACTION_USERINFO else (0, 1)
    assert result["first"] == {"value": own(action, first_reason)}, child.describe()
    assert result["second"] == {"value": own(action, next_reason)}, child.describe()
    assert result["returned_before_release"] is False


@pytest.mark.parametrize("callers", [2, 5])
def test_overlapping_sign_ins_each_get_the_outcome_of_their_own_request(callers):
    child, result = run("overlapping", sd.ACTION_SIGNIN, callers)
    tokens, reasons = result["tokens"], result["reasons"]
    # Every caller's request reached the kernel once; the i-th accepted
    # request got the i-th reason, so each caller must return the reason of
    # the request that carries its token.
    assert sorted(tokens) == sorted("caller-%d" % i for i in range(callers)), child.describe()
    wanted = [{"value": REASON[reasons[tokens.index("caller-%d" % i)]]} for i in range(callers)]
    assert result["results"] == wanted, child.describe()
    # One request of an action at a time per object.
    assert result["most_held"] == 1


@pytest.mark.parametrize("action", [pytest.param(sd.ACTION_SIGNOUT, id="SignOut"),
                                    pytest.param(sd.ACTION_USERINFO, id="GetUserInfo")])
def test_overlapping_calls_of_one_action_are_served_one_at_a_time(action):
    child, result = run("overlapping", action, 4)
    if action == sd.ACTION_SIGNOUT:
        got = sorted(r["value"] for r in result["results"])
        assert got == sorted(REASON[r] for r in result["reasons"]), child.describe()
    else:
        # Each profile went to exactly one caller.
        got = sorted(r["value"]["UserID"] for r in result["results"])
        assert got == ["user-%d" % i for i in range(4)], child.describe()
    assert len(result["tokens"]) == 4
    assert result["most_held"] == 1


@pytest.mark.parametrize("waiters", ["signin", "signin,signout,userinfo", "signin,signin_turn"])
@pytest.mark.parametrize("how", ["uninit", "delete"])
@pytest.mark.parametrize("code,translated", [(0, S_OK), (0x86210004, E_NO_INIT), (0x7FFF, E_UNKNOWN)])
def test_a_take_down_wakes_the_calls_waiting_for_outcomes_that_never_come(how, code, translated, waiters):
    child, result = run("takedown_while_waiting", how, hex(code), waiters)
    for name, got in result["waiters"].items():
        assert got == {"value": {} if name == "userinfo" else E_NO_INIT}, (name, child.describe())
    if how == "uninit":
        assert result["down"] == {"value": translated}
        assert result["after"] == {"value": E_NO_INIT}
    else:
        assert result["down"] == {"value": None}
        assert result["after"]["error"].startswith(
            "TypeError: Wrong number or type of arguments for overloaded function 'PyNimboWrapper_SignIn'.")


def test_set_init_extend_data_returns_while_a_sign_in_waits():
    child, result = run("extend_while_waiting")
    assert result["stored"] == {"value": None}, child.describe()
    assert result["configured_at_once"] == []
    assert result["still_waiting"] is True
    assert result["signed"] == {"value": E_AUTH_FAILED}
    assert result["init_again"] == {"value": S_OK}
    assert result["applied"] == ["channel=conc"]


@pytest.mark.parametrize("waiting", [False, True], ids=["alone", "while_a_sign_in_waits"])
@pytest.mark.parametrize("kind", ["no_library", "copy"])
def test_a_second_init_from_another_folder_fails_at_once_and_keeps_the_kernel(tmp_path, kind, waiting):
    # The dynamic linker lists every file it is asked to load: the other
    # copy must not be among them, not even loaded and freed again.
    folder, trace = tmp_path / "folder", tmp_path / "trace"
    folder.mkdir()
    trace.mkdir()
    child, result = run("second_init", kind, folder, int(waiting), env={"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(trace / "ld")})
    assert result["result"] == {"value": E_DLL_LOAD_FAIL}, child.describe()
    opened = "".join(path.read_text(errors="replace") for path in trace.iterdir())
    assert "NimboLib.dll" in opened  # the trace works: the stand-in itself is in it
    if kind == "copy":
        assert str(folder / "NimboLib.dll") not in opened
    # Nothing was asked of the old kernel, which still works.
    assert result["kernel"] == sd.KERNEL_INITIALIZED
    assert (result["created"], result["initialized"]) == (1, ["conc-outcomes"])
    if waiting:
        assert result["waiting"] == {"value": E_AUTH_FAILED}
    assert result["signin"] == {"value": E_MAXLOGIN_REACHED}
    assert result["uninit"] == {"value": S_OK}
    assert result["kernel_after"] in (sd.KERNEL_UNINITIALIZED, sd.KERNEL_DESTROYED)


def test_a_second_init_from_the_same_folder_initialises_the_kernel_again(tmp_path):
    child, result = run("second_init", "same", tmp_path, 0)
    assert result["result"] == {"value": S_OK}, child.describe()
    assert result["kernel"] == sd.KERNEL_INITIALIZED
    assert (result["created"], result["initialized"]) == (1, ["conc-outcomes", "conc-second"])
    assert result["signin"] == {"value": E_MAXLOGIN_REACHED}
    assert result["uninit"] == {"value": S_OK}


def test_a_second_init_while_a_request_is_out_is_refused_and_no_call_takes_anothers_outcome():
    child, result = run("second_init_with_request_out")
    assert result["tokens"] == ["t1", "t2"], child.describe()
    # Refused at once, nothing changed: each call got its own outcome.
    assert result["init"] == {"value": E_UNKNOWN}, child.describe()
    assert result["first"] == {"value": E_AUTH_FAILED}, child.describe()
    assert result["second"] == {"value": S_OK}, child.describe()
    # Once no request is out, a second Init works.
    assert (result["init_after"], result["uninit"]) == ({"value": S_OK}, {"value": S_OK})


def test_after_a_second_init_that_the_kernel_refuses_calls_fail_at_once_until_uninit():
    child, result = run("second_init_refused")
    assert result["refused"] == {"value": E_UNKNOWN}, child.describe()  # the stand-in's 0x86210001
    assert result["signin"] == {"value": E_NO_INIT}, child.describe()
    assert result["userinfo"] == {}
    assert result["requests"] == 0  # nothing was asked of the kernel
    assert result["uninit"] == {"value": S_OK}
    # Afterwards the object is set up afresh and works.
    assert result["init"] == {"value": S_OK}
    assert result["signin_after"] == {"value": E_AUTH_FAILED}
    assert result["final_uninit"] == {"value": S_OK}


def test_init_waits_for_the_uninitialize_that_the_callable_handed_off_then_succeeds():
    child, result = run("init_after_handed_off_uninit")
    assert result["uninit_inside"] == S_OK, child.describe()
    # Inside the callable Init cannot wait for that Uninitialize (it waits
    # for the callback): it returns at once.
    assert result["init_inside"] == E_UNKNOWN
    assert result["init"] == S_OK, child.describe()
    assert result["released_first"] is True  # the Uninitialize ended only after the callback
    assert result["old_kernel"] == sd.KERNEL_DESTROYED
    assert result["initialized"] == ["conc-outcomes", "conc-after"]
    assert (result["signin"], result["uninit"]) == ({"value": E_AUTH_FAILED}, S_OK)


def test_an_init_waiting_for_the_set_up_lock_while_the_object_is_destroyed_sets_nothing_up():
    child, result = run("init_waiting_while_destroyed")
    assert result["init"] == {"value": E_NO_INIT}, child.describe()
    assert (result["initialized"], result["created"]) == (["conc-outcomes"], 1), child.describe()
    assert result["uninit"] == {"value": S_OK}
    assert result["delete"] == {"value": None}
