"""The registered callable may call any method of any object while other
threads wait on the same object, take it down or replace the callable: a
table of what the callable does against what another thread is doing, each
case in a process of its own (threads_scenario.py) under a watchdog. A
case that hangs fails with its name and the stacks of the child's threads.

What the rows and columns promise:
- a waiting method called from inside the callable returns at once and
  starts no request: SignIn and SignOut return NIMBO_RESULT_E_UNKNOWN (or
  NIMBO_RESULT_E_NO_INIT when the object is being taken down), GetUserInfo
  returns {};
- Init and UnInit from inside the callable while another thread sets the
  object up or takes it down return NIMBO_RESULT_E_UNKNOWN and change
  nothing, and so does Init while another thread's call has a request
  out; otherwise they work, also from the library's thread;
- SetInitExtendData only stores its text; the next Init applies it;
- a take-down wakes the calls waiting on the object with
  NIMBO_RESULT_E_NO_INIT; UnInit returns the translated Uninitialize code;
- an object that was not taken down keeps working, and every kernel is
  released in the end, also when the last reference went on the library's
  thread."""
import pytest

import standin as sd
import threads_harness

S_OK = 0
E_UNKNOWN = -2147483647
E_NO_INIT = -2147483644
E_AUTH_FAILED = -2147483630     # reason 8
E_MAXLOGIN_REACHED = -2147483629  # reason 9
TOKEN = "tok-conc"
SIDS = ["conc-own", "conc-other"]

ACTIONS = ["read", "write", "sso_replace", "extend", "init", "uninit", "drop_own", "delete_own", "delete_other",
           "signin", "signout", "userinfo", "network", "hub"]
OTHERS = ["idle", "signin_later", "signin_never", "uninit", "delete", "drop", "replace"]
OWN_OBJECT_ACTIONS = {"read", "write", "sso_replace", "extend", "init", "uninit", "delete_own", "signin", "signout",
                      "userinfo"}

# Actions after which the object is no longer set up.
TAKES_DOWN = {"uninit", "drop_own", "delete_own"}


OVERLOADED = {"SignIn", "SetSSOEnable"}


def stale(method):
    """The TypeError of a call on a destroyed native object (for an
    overloaded function: its overload message, which goes on with the
    prototypes)."""
    if method in OVERLOADED:
        return "TypeError: Wrong number or type of arguments for overloaded function 'PyNimboWrapper_%s'." % method
    return "TypeError: in method 'PyNimboWrapper_%s', argument 1 of type 'PyNimboWrapper *'" % method


def matches(got, form):
    """got equals form, except that an error only has to begin with the
    form's text."""
    if set(got) != set(form):
        return False
    for key, want in form.items():
        if key == "error":
            if not got[key].startswith(want):
                return False
        elif got[key] != want:
            return False
    return True


METHOD = {"read": "GetAccessToken", "write": "SetMemberToken", "sso_replace": "SetSSOEnable",
          "extend": "SetInitExtendData", "init": "Init", "uninit": "UnInit", "delete_own": "delete",
          "signin": "SignIn", "signout": "SignOut", "userinfo": "GetUserInfo"}


def expected_action(action, other):
    """The callable's own result: the forms it may take."""
    if other == "drop" and action in OWN_OBJECT_ACTIONS:
        return [{"gone": True}]
    down = other in ("uninit", "delete", "drop")
    if action == "read":
        forms = [{"value": None}] if down else [{"value": TOKEN}]
    elif action == "write":
        forms = [{"value": E_NO_INIT, "stored": []}] if down else [{"value": S_OK, "stored": ["member-conc"]}]
    elif action == "sso_replace":
        forms = [{"value": None}]
    elif action == "extend":
        forms = [{"value": None, "configured": 0}]
    elif action == "init":
        # Refused while another call has a request out, or while the
        # object is being taken down.
        if down or other in ("signin_later", "signin_never"):
            forms = [{"value": E_UNKNOWN, "initialized": SIDS, "created": 2}]
        else:
            forms = [{"value": S_OK, "initialized": SIDS + ["conc-again"], "created": 2}]
    elif action == "uninit":
        forms = [{"value": E_UNKNOWN if down else S_OK}]
    elif action in ("drop_own", "delete_own", "delete_other"):
        forms = [{"value": None}]
    elif action in ("signin", "signout"):
        forms = [{"value": E_UNKNOWN, "started": 0}]
        if down:
            forms.append({"value": E_NO_INIT, "started": 0})
    elif action == "userinfo":
        forms = [{"value": {}, "started": 0}]
    elif action in ("network", "hub"):
        forms = None  # checked below
    else:
        raise AssertionError(action)
    if forms is not None and other == "delete" and action in METHOD:
        # The native object is being destroyed: a call on it may also be
        # refused like any call on a destroyed object.
        method = METHOD[action]
        if method == "delete":
            forms.append({"error": "TypeError: in method 'delete_PyNimboWrapper', argument 1 of type 'PyNimboWrapper *'"})
        else:
            refused = {"error": stale(method)}
            for key in ("stored", "configured", "initialized", "created", "started"):
                if key in forms[0]:
                    refused[key] = forms[0][key]
            forms.append(refused)
    return forms


def last_registered(action, other):
    if action == "sso_replace":
        return "second_action"
    if other == "replace":
        return "second_main"
    return "first"


def check(result, action, other):
    got = result["got"]
    forms = expected_action(action, other)
    if forms is None:
        assert set(got) == {"value"} and got["value"] in (0, 1), got
        if action == "hub":
            assert got["value"] == 0, got  # nothing installed in the test registry
    else:
        assert any(matches(got, form) for form in forms), "callable got %r, expected one of %r" % (got, forms)

    assert result["alive"] is True, "the running callable was freed inside its own call"

    # The other thread.
    if other == "signin_later":
        taken = action in ("uninit", "delete_own")
        assert result["waiting"] == {"value": E_NO_INIT if taken else E_AUTH_FAILED}
    elif other == "signin_never":
        assert result["waiting"] == {"value": E_NO_INIT}
        if action == "uninit":
            assert result["other_got"] == {"value": E_NO_INIT}
        elif action == "delete_own":
            assert matches(result["other_got"], {"error": stale("UnInit")})
        else:
            assert result["other_got"] == {"value": S_OK}
    elif other == "uninit":
        assert result["other_got"] == {"value": S_OK}
    elif other in ("delete", "drop", "replace"):
        assert result["other_got"] == {"value": None}

    # Afterwards.
    still_set_up = other in ("idle", "signin_later", "replace") and action not in TAKES_DOWN
    codes = result["codes"]
    assert codes["first"][:1] == [sd.ACTION_SSO_SIGNIN]
    if still_set_up:
        assert result["own_kernel"] == sd.KERNEL_INITIALIZED
        assert result["post_event"] == 1
        assert result["post_signin"] == {"value": E_MAXLOGIN_REACHED}
        receiver = last_registered(action, other)
        for name, seen in codes.items():
            want = [sd.ACTION_SSO_SIGNOUT] if name == receiver else []
            if name == "first":
                want = [sd.ACTION_SSO_SIGNIN] + want
            assert seen == want, (name, codes)
    elif action != "drop_own":
        assert result["own_kernel"] != sd.KERNEL_INITIALIZED
        assert "post_signin" not in result
    if action == "extend" and other != "drop":
        if other == "delete":
            assert matches(result["post_init"], {"error": stale("Init")})
            assert result["post_extend"] == []
        else:
            assert result["post_init"] == {"value": S_OK}
            assert result["post_extend"] == ["extend-conc"]
    assert result["uninit_timeouts"] == 0


@pytest.mark.parametrize("other", OTHERS)
@pytest.mark.parametrize("action", ACTIONS)
def test_what_the_callable_does_while_another_thread_works(action, other):
    child = threads_harness.run("threads_scenario.py", action, other, name="%s/%s" % (action, other))
    result = child.expect_clean()
    try:
        check(result, action, other)
    except AssertionError as failure:
        raise AssertionError("%s\n%s" % (failure, child.describe())) from None


@pytest.mark.parametrize("where", ["main", "main_waiting", "callable", "callable_waiting"])
@pytest.mark.parametrize("del_action", ["uninit", "init", "extend"])
def test_the_replaced_callables_del_may_set_up_or_take_down_its_object(del_action, where):
    # __del__ runs where SetSSOEnable drops the old callable: on the main
    # thread, or on the stand-in's thread once the callable that replaced
    # itself has returned.
    child = threads_harness.run("threads_replace_script.py", del_action, where, name="%s/%s" % (del_action, where))
    result = child.expect_clean()
    try:
        assert result["replace_got"] == {"value": None}
        assert result["del_on_standin_thread"] is where.startswith("callable")
        # A second Init is refused while the other thread's sign-in is out.
        refused = del_action == "init" and where.endswith("_waiting")
        assert result["del_got"] == {"value": None if del_action == "extend" else E_UNKNOWN if refused else S_OK}
        assert result["configured_extend"] == []  # SetInitExtendData only stores
        if where.endswith("_waiting"):
            assert result["waiting"] == {"value": E_NO_INIT if del_action == "uninit" else E_AUTH_FAILED}
        if del_action == "uninit":
            assert result["kernel"] != sd.KERNEL_INITIALIZED
            assert "post_signin" not in result
            assert result["later"] == []
        else:
            assert result["kernel"] == sd.KERNEL_INITIALIZED
            assert result["post_event"] == 1
            assert result["post_signin"] == {"value": E_MAXLOGIN_REACHED}
            assert result["later"] == [sd.ACTION_SSO_SIGNOUT]
        again = ["conc-again"] if del_action == "init" and not refused else []
        assert result["initialized"] == ["conc-replace"] + again
        if del_action == "extend":
            assert result["post_init"] == {"value": S_OK}
            assert result["applied"] == ["extend-replace"]
    except AssertionError as failure:
        raise AssertionError("%s\n%s" % (failure, child.describe())) from None
