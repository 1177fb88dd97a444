"""Tokens and account information against the stand-in: the four readers,
the two token writers, the profile as a dictionary, and the extend data
that reaches the kernel only at Init."""
import ctypes

import pytest

import standin as sd
from fixtures_standin import *  # noqa: F401,F403

S_OK = 0
E_UNKNOWN = -2147483647
E_NO_ACCTOKEN = -2147483646
E_NO_INIT = -2147483644
NOT_LOADED = "PyNimboWrapper::_CheckInitStatus The Nimbo dll not be loaded."
NO_USER_INFO = "PyNimboWrapper::GetUserInfo cannot get user information."
PROFILE_KEYS = ["UserID", "UserName", "Email", "SubsMgmtLink", "ReferralProgramURL"]

# reader name: (how the kernel is asked: op, Configure item or None), the stand-in's text
READERS = {
    "GetSignInUrl": (sd.OP_READ_SIGNIN_URL, None, sd.TEXT_SIGNIN_URL),
    "GetAccessToken": (sd.OP_READ_ACCESS_TOKEN, None, sd.TEXT_ACCESS_TOKEN),
    "GetMemberToken": (sd.OP_CONFIGURE, sd.ITEM_GET_MEMBER_TOKEN, sd.TEXT_MEMBER_TOKEN),
    "GetRefreshToken": (sd.OP_CONFIGURE, sd.ITEM_GET_REFRESH_TOKEN, sd.TEXT_REFRESH_TOKEN),
}
# writer name: Configure item, the stand-in's text
WRITERS = {
    "SetMemberToken": (sd.ITEM_SET_MEMBER_TOKEN, sd.TEXT_MEMBER_TOKEN),
    "SetRefreshToken": (sd.ITEM_SET_REFRESH_TOKEN, sd.TEXT_REFRESH_TOKEN),
}


def refuse(standin, reader, code):
    op, item, _ = READERS[reader]
    if item is None:
        standin.set_return_code(op, code)
    else:
        standin.set_configure_return_code(item, code)


# ---------------------------------------------------------------- readers

@pytest.mark.parametrize("reader", sorted(READERS))
def test_reader_on_a_new_object(standin, log_on, make_wrapper, reader):
    w = make_wrapper(init=False)
    log_on.mark()
    assert getattr(w, reader)() is None
    assert log_on.lines() == [NOT_LOADED]
    assert standin.calls() == []


@pytest.mark.parametrize("reader", sorted(READERS))
def test_reader_hands_the_kernel_a_1024_byte_buffer(standin, make_wrapper, reader):
    w = make_wrapper()
    op, item, which = READERS[reader]
    standin.set_text(which, "text of " + reader)
    before = len(standin.calls())
    assert getattr(w, reader)() == "text of " + reader
    (call,) = standin.calls()[before:]
    assert (call.op, call.item, call.null, call.size_null, call.size_in) == (op, item or 0, False, False, 1024)
    if item is None:
        assert call.length_in == 0  # the out value starts at 0


@pytest.mark.parametrize("reader", sorted(READERS))
def test_reader_returns_a_1023_byte_text_whole(standin, make_wrapper, reader):
    w = make_wrapper()
    text = "".join(chr(ord("a") + i % 26) for i in range(1023))
    standin.set_text(READERS[reader][2], text)
    assert getattr(w, reader)() == text


@pytest.mark.parametrize("reader", sorted(READERS))
def test_reader_refused_by_the_kernel_is_none_and_silent(standin, log_on, make_wrapper, reader):
    w = make_wrapper()
    standin.set_text(READERS[reader][2], "never read")
    refuse(standin, reader, 0x86210001)
    log_on.mark()
    assert getattr(w, reader)() is None
    assert log_on.lines() == []


@pytest.mark.parametrize("reader", sorted(READERS))
def test_reader_never_reads_past_an_unterminated_buffer(standin, make_wrapper, reader):
    w = make_wrapper()
    standin.set_text(READERS[reader][2], "abc")
    standin.set_flag(sd.FLAG_UNTERMINATED_READERS)
    result = getattr(w, reader)()
    # Either the whole buffer or a refusal; never a byte beyond it.
    assert result is None or result == ("abc" * 342)[:1024]


def test_reader_text_that_is_not_utf8_raises_the_decoding_error(standin, make_wrapper):
    w = make_wrapper()
    standin.set_text(sd.TEXT_SIGNIN_URL, b"https://x/\xff")
    with pytest.raises(UnicodeDecodeError):
        w.GetSignInUrl()


def test_sign_in_issues_the_access_token_that_the_reader_returns(standin, make_wrapper):
    w = make_wrapper()
    assert w.GetAccessToken() is None  # not signed in: the kernel has none
    assert w.SignIn() == S_OK
    issued = w.GetAccessToken()
    assert issued and issued == standin.get_text(sd.TEXT_ACCESS_TOKEN).decode()
    assert w.SignIn("given-token") == S_OK
    assert w.GetAccessToken() == "given-token"
    assert w.SignOut() == S_OK
    assert w.GetAccessToken() is None
    assert w.GetSignInUrl() == sd.DEFAULT_SIGNIN_URL


# ---------------------------------------------------------------- writers

@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("token,sent", [("mt-01", b"mt-01"), ("", b""), ("\u00e9\u20ac", b"\xc3\xa9\xe2\x82\xac")])
def test_writer_hands_over_the_token_and_its_length(standin, log_on, make_wrapper, writer, token, sent):
    w = make_wrapper()
    item, which = WRITERS[writer]
    log_on.mark()
    assert getattr(w, writer)(token) == S_OK
    (call,) = standin.calls(sd.OP_CONFIGURE, item=item)
    assert (call.data, call.size_in, call.size_null) == (sent, len(sent), False)
    assert standin.get_text(which) == sent
    assert log_on.lines() == ["FUNCTION : PyNimboWrapper::%s() entry" % writer, "%s, reason = 0x0" % writer]


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_token_written_is_the_token_read(make_wrapper, writer):
    w = make_wrapper()
    getattr(w, writer)("kept-" + writer)
    assert getattr(w, writer.replace("Set", "Get"))() == "kept-" + writer


@pytest.mark.parametrize("code,result", [(0x86210002, E_NO_ACCTOKEN), (0x86210009, E_UNKNOWN)])
@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_writer_refused_by_the_kernel(standin, log_on, make_wrapper, writer, code, result):
    w = make_wrapper()
    standin.set_configure_return_code(WRITERS[writer][0], code)
    log_on.mark()
    assert getattr(w, writer)("t") == result
    assert log_on.lines()[-1] == "%s, reason = 0x%x" % (writer, result & 0xFFFFFFFF)
    assert standin.get_text(WRITERS[writer][1]) == b""


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_writer_without_a_kernel(standin, log_on, make_wrapper, writer):
    w = make_wrapper(init=False)
    log_on.mark()
    assert getattr(w, writer)("t") == E_NO_INIT
    assert log_on.lines() == ["FUNCTION : PyNimboWrapper::%s() entry" % writer, NOT_LOADED]
    assert standin.calls() == []


# ---------------------------------------------------------------- the profile

def test_profile_as_a_dictionary(standin, log_on, make_wrapper):
    w = make_wrapper()
    log_on.mark()
    info = w.GetUserInfo()
    assert info == sd.DEFAULT_PROFILE
    assert list(info) == PROFILE_KEYS
    assert log_on.lines() == [
        "PyNimboWrapper::GetUserInfo started.",
        "NimboListenerAdaptor::NimboCallback",
        "NimboListener::NimboCallback GetUserInfo Callback, reason = 0x00000000",
        "NimboListener::NimboCallback GetUserInfo Callback, m_resUserInfo = 0x00000000",
    ]


def test_profile_capture_reads_each_field_within_its_width_and_releases_everything(standin, make_wrapper):
    w = make_wrapper()
    w.GetUserInfo()
    standin.wait_idle()
    assert standin.live_objects() == 0
    assert [(c.item, c.size_in) for c in standin.calls(sd.OP_PROFILE_FIELD)] == [(1, 128), (2, 256), (3, 512)]
    links = [(c.item, c.size_in) for c in standin.calls(sd.OP_LINK_FIELD)]
    # Three titles read; the two known ones have their address read too.
    assert links == [(1, 256), (2, 2048), (1, 256), (1, 256), (2, 2048)]


def test_profile_without_links(standin, make_wrapper):
    w = make_wrapper()
    standin.set_profile("id-1", "Name", "n@example.com")
    assert w.GetUserInfo() == {"UserID": "id-1", "UserName": "Name", "Email": "n@example.com",
                               "SubsMgmtLink": "", "ReferralProgramURL": ""}


@pytest.mark.parametrize("links,subs,referral", [
    ([("subscription management", "https://s/"), ("Referral Program", "https://r/")], "", "https://r/"),
    ([("Subscription management", "https://s/"), ("Referral program", "https://r/")], "https://s/", ""),
    ([("Subscription management ", "https://s/"), ("Other", "https://o/")], "", ""),
    ([("Referral Program", "https://r1/"), ("Referral Program", "https://r2/")], "", "https://r2/"),
])
def test_links_are_matched_by_their_exact_title(standin, make_wrapper, links, subs, referral):
    w = make_wrapper()
    standin.set_profile("id", "name", "mail", links)
    info = w.GetUserInfo()
    assert (info["SubsMgmtLink"], info["ReferralProgramURL"]) == (subs, referral)


def test_profile_fields_are_cut_to_their_widths(standin, make_wrapper):
    w = make_wrapper()
    standin.set_profile("i" * 300, "n" * 300, "e" * 600, [("Referral Program", "r" * 3000)])
    info = w.GetUserInfo()
    assert (info["UserID"], info["UserName"], info["Email"]) == ("i" * 127, "n" * 255, "e" * 511)
    assert info["ReferralProgramURL"] == "r" * 2047


def test_profile_fields_without_a_terminator_are_never_read_past(standin, make_wrapper):
    w = make_wrapper()
    for flag in (sd.FLAG_UNTERMINATED_PROFILE, sd.FLAG_UNTERMINATED_TITLES, sd.FLAG_UNTERMINATED_ADDRESSES):
        standin.set_flag(flag)
    standin.set_profile("id", "name", "mail", [("Referral Program", "https://r/")])
    info = w.GetUserInfo()
    assert list(info) == PROFILE_KEYS
    widths = {"UserID": 128, "UserName": 256, "Email": 512, "SubsMgmtLink": 2048, "ReferralProgramURL": 2048}
    for key, width in widths.items():
        assert len(info[key]) < width
    assert set(info["UserID"]) <= set("id")


def test_profile_field_that_is_not_utf8(standin, make_wrapper):
    w = make_wrapper()
    standin.set_profile("id-2", b"Ad\xff", "m@example.com")
    info = w.GetUserInfo()
    assert info["UserID"] == "id-2" and info["Email"] == "m@example.com"
    assert "UserName" not in info or isinstance(info["UserName"], str)


@pytest.mark.parametrize("setup", ["failed outcome", "no data object"])
def test_profile_outcome_without_a_record_gives_an_empty_dict(standin, log_on, make_wrapper, setup):
    w = make_wrapper()
    if setup == "failed outcome":
        standin.queue_outcome(sd.ACTION_USERINFO, reason=1)
    else:
        standin.queue_outcome(sd.ACTION_USERINFO, reason=0, data_kind=sd.DATA_VALUE, value=0)
    log_on.mark()
    assert w.GetUserInfo() == {}
    assert log_on.lines()[-1] == NO_USER_INFO


def test_profile_request_refused_by_the_kernel(standin, log_on, make_wrapper):
    w = make_wrapper()
    standin.set_return_code(sd.OP_REQUEST_USERINFO, 0x86210004)
    log_on.mark()
    assert Background(w.GetUserInfo).result() == {}
    assert log_on.lines() == ["PyNimboWrapper::GetUserInfo started.",
                              "PyNimboWrapper::GetUserInfo sign in failed, reason: 0x80000004", NO_USER_INFO]


def test_profile_on_a_new_object(standin, log_on, make_wrapper):
    w = make_wrapper(init=False)
    log_on.mark()
    assert w.GetUserInfo() == {}
    assert log_on.lines() == ["PyNimboWrapper::GetUserInfo started.", NOT_LOADED, NO_USER_INFO]


def test_each_profile_request_waits_for_its_own_outcome(standin, make_wrapper):
    w = make_wrapper()
    assert w.GetUserInfo()["UserID"] == sd.DEFAULT_PROFILE["UserID"]
    standin.queue_outcome(sd.ACTION_USERINFO, flags=sd.HOLD)
    call = Background(w.GetUserInfo)
    standin.wait_held(sd.ACTION_USERINFO)
    standin.set_profile_field(1, "changed-id")
    assert not call.done.is_set()
    standin.release_held(sd.ACTION_USERINFO)
    assert call.result()["UserID"] == "changed-id"


# ---------------------------------------------------------------- extend data

def extend_data_calls(standin):
    return standin.calls(sd.OP_CONFIGURE, item=sd.ITEM_EXTEND_DATA)


def test_extend_data_reaches_the_kernel_after_its_initialisation(standin, log_on, make_wrapper):
    w = make_wrapper(init=False)
    log_on.mark()
    w.SetInitExtendData("abc")
    assert log_on.lines() == []
    assert standin.calls() == []
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    (call,) = extend_data_calls(standin)
    assert (call.units, call.size_null) == ([0x61, 0x62, 0x63], True)
    assert standin.ops()[-2:] == [sd.OP_INITIALIZE, sd.OP_CONFIGURE]
    assert "NIMBOCFG_SET_EXTEND_DATA: abc, hr = 0" in log_on.lines()


def test_empty_extend_data_sends_nothing(standin, log_on, make_wrapper):
    w = make_wrapper(init=False)
    w.SetInitExtendData("abc")
    w.SetInitExtendData("")
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    assert extend_data_calls(standin) == []
    assert not [line for line in log_on.lines() if "NIMBOCFG_SET_EXTEND_DATA" in line]


def test_extend_data_set_after_init_waits_for_the_next_init(standin, make_wrapper):
    w = make_wrapper()
    w.SetInitExtendData("later")
    assert extend_data_calls(standin) == []
    assert w.UnInit() == S_OK
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    assert w.UnInit() == S_OK
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    # Kept across UnInit: every later Init sends it again.
    assert [c.wide for c in extend_data_calls(standin)] == ["later", "later"]


def test_extend_data_is_sent_when_the_kernel_refuses_its_initialisation(standin, log_on, make_wrapper):
    w = make_wrapper(init=False)
    w.SetInitExtendData("x=1")
    standin.set_return_code(sd.OP_INITIALIZE, 0x86210002)
    standin.set_configure_return_code(sd.ITEM_EXTEND_DATA, 0x86210001)
    assert w.Init(str(STANDIN_DIR), SID) == E_NO_ACCTOKEN
    assert len(extend_data_calls(standin)) == 1
    assert "NIMBOCFG_SET_EXTEND_DATA: x=1, hr = -2044657663" in log_on.lines()


@pytest.mark.parametrize("text,units", [
    ("\u00e9", [0x00E9]),
    ("a\u20acb", [0x61, 0x20AC, 0x62]),
    ("\U0001F600", [0xD83D, 0xDE00]),
])
def test_extend_data_is_decoded_from_utf8(standin, make_wrapper, text, units):
    w = make_wrapper(init=False)
    w.SetInitExtendData(text)
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    (call,) = extend_data_calls(standin)
    assert call.units == units


@pytest.mark.parametrize("raw,units", [
    (b"a\xffb", [0x61, 0xFFFD, 0x62]),
    (b"\xc3", [0xFFFD]),
])
def test_extend_data_invalid_utf8_becomes_the_replacement_character(standin, make_wrapper, raw, units):
    from test_binding_support import pointer_object
    w = make_wrapper(init=False)
    buffer = ctypes.create_string_buffer(raw)
    w.SetInitExtendData(pointer_object("_p_char", buffer))
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    (call,) = extend_data_calls(standin)
    assert call.units == units
