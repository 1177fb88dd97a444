/*
 * Test controls of the stand-in account-service library NimboLib.dll.
 *
 * The stand-in implements the factory CreateNimbo2 and the kernel, callback
 * and user-information interfaces of client/NimboInterfaces.h like a small
 * account service: a sign-in address, an access token issued by a sign-in,
 * member and refresh tokens that are kept, and a profile with its links.
 * The functions below, exported by the same file, script it and read back
 * what was asked of it. Tests reach them with ctypes; the file must be
 * loaded from the same path that the module loads, so that both share one
 * copy of the library.
 *
 * Every outcome and every event reaches its kernel's INimboCallback on a
 * thread of the stand-in's own: outcomes and single events on one
 * persistent worker thread that serves a queue ordered by due time, bursts
 * on the threads that NimboStandin_BurstStart makes. The stand-in never
 * holds a lock of its own while it calls back. Uninitialize waits until no
 * callback of its kernel is running (except one running on the calling
 * thread) and no callback reaches that kernel afterwards; after its patience
 * (60 s unless set) it gives up and returns early, keeping the callback.
 * In a process forked from one that uses it, the stand-in starts with none
 * of the parent's threads, outcomes or bursts.
 *
 * Unloading. The stand-in exports only CreateNimbo2 and the functions
 * below, so the last FreeLibrary (dlclose) of it really unloads it; while
 * these controls are open through ctypes they hold a reference too. Its
 * unload step (when the last reference goes, or at process exit) stops
 * every burst and the worker and waits for all of its threads: a thread
 * outside a callback needs nothing but the processor to end and is waited
 * for however long that takes; a thread inside a callback is waited for
 * 2 s. Where the system lets it (not under Windows' loader lock), each
 * thread that has ended is then joined, so that none of them runs the
 * library's code once the step has returned and the loader unmaps it. A
 * thread still inside a callback after 2 s is let go: that happens only
 * when the host unloads the library while a kernel of it still takes
 * callbacks (a process that exits without Uninitialize), and nothing could
 * make unmapping safe under it. The one case in which a callback may
 * outlive a correct host's Uninitialize and release is the patience of
 * NimboStandin_SetUninitPatience running out; the library then pins itself
 * (a reference of its own that it never gives back), so that it stays
 * loaded for as long as the process lives and the callback can return
 * into it. Waiting without bound there instead would hang the host's
 * UnInit on a callback that never returns.
 *
 * A thread that the host ends inside a callback (pthread_exit, or an
 * interpreter ending a thread at exit: a forced unwind) is counted out by
 * scopes on its way out: the statistics, the kernel's delivery count, a
 * control call waiting for the delivery (told with the callbacks made),
 * the worker (replaced by a new thread at the next outcome or event) and
 * Uninitialize's wait come out as if the callback had returned; its
 * delivery record has the result NIMBO_STANDIN_E_THREAD_ENDED.
 *
 * The service, as the kernel answers unless a return code is scripted:
 * - Configure works from the start; every other operation answers
 *   NIMBO_STANDIN_KERNEL_E_NO_INIT until Initialize has succeeded and again
 *   after Uninitialize. The slots the module never calls answer
 *   NIMBO_STANDIN_E_NOTIMPL.
 * - Accepted StartSignIn, StartSignOut and RequestUserInfo are answered by
 *   an outcome (action 1, 2 or 4): the next queued one, else the default
 *   (reason 0, no delay). An outcome with reason 0 or 6 takes effect: a
 *   sign-in signs the user in and makes the access token the one given, or
 *   one of the service's own ("nat.<serial>.<16 hex digits>"); a sign-out
 *   signs out and clears the access token. Action 4 carries a
 *   user-information object over the profile as it is at delivery.
 * - ReadAccessToken answers NIMBO_STANDIN_KERNEL_E_NO_ACCTOKEN while there
 *   is no access token; ReadSignInUrl gives the sign-in address. Items 12
 *   and 13 keep the bytes handed over (as many as the size says), items 14
 *   and 15 give them back ("" when none). A text that does not fit in the
 *   caller's buffer with its terminator is refused with
 *   NIMBO_STANDIN_KERNEL_E_FAIL and nothing written.
 * - At start and after a reset: the sign-in address
 *   "https://accounts.nimbo.example/signin?client=desktop", no tokens, and
 *   the profile "u-5150-7734", "Ada Lindqvist", "ada.lindqvist@example.com"
 *   with the links "Subscription management", "Help Center" and
 *   "Referral Program", in that order.
 *
 * Codes: "op" is the slot position of a kernel operation (3 to 15) or one of
 * NIMBO_STANDIN_OP_*; "action" is 1 (sign-in), 2 (sign-out) or
 * 4 (user information). Functions that wait take a bound in milliseconds
 * and never wait longer. All functions may be called from any thread.
 */
#ifndef NIMBO_STANDIN_H
#define NIMBO_STANDIN_H

#include <stdint.h>

/* The implementation defines this as its export attribute. */
#ifndef NIMBO_STANDIN_API
#define NIMBO_STANDIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ codes */

/* Return codes of the kernel's own making. */
#define NIMBO_STANDIN_KERNEL_E_FAIL ((int32_t)0x86210001u)       /* bad argument, buffer too small */
#define NIMBO_STANDIN_KERNEL_E_NO_ACCTOKEN ((int32_t)0x86210002u) /* no access token: not signed in */
#define NIMBO_STANDIN_KERNEL_E_NO_INIT ((int32_t)0x86210004u)     /* the kernel is not initialised */
#define NIMBO_STANDIN_E_NOTIMPL ((int32_t)0x80004001u)            /* the slots the module never calls */
#define NIMBO_STANDIN_E_THREAD_ENDED ((int32_t)0x80004004u)       /* a delivery record's result: the thread was ended inside the callback */

/* Record operations besides the kernel's slot positions (3 to 15). */
#define NIMBO_STANDIN_OP_QUERY_INTERFACE 0 /* the kernel's QueryInterface */
#define NIMBO_STANDIN_OP_CREATE 100        /* CreateNimbo2 */
#define NIMBO_STANDIN_OP_DESTROYED 101     /* a kernel's last reference released; item 1 when it was still initialised */
#define NIMBO_STANDIN_OP_GET_PROFILE 200   /* INimboUserInfo::GetProfile */
#define NIMBO_STANDIN_OP_GET_LINKS 201     /* INimboUserInfo::GetLinks */
#define NIMBO_STANDIN_OP_PROFILE_FIELD 202 /* INimboProfile::GetField; item = field */
#define NIMBO_STANDIN_OP_GET_ITEM 203      /* INimboLinkList::GetItem; item = index */
#define NIMBO_STANDIN_OP_GET_COUNT 204     /* INimboLinkList::GetCount; result = count */
#define NIMBO_STANDIN_OP_LINK_FIELD 205    /* INimboLink::GetField; item = field */

/* What the data of an outcome or an event is. */
#define NIMBO_STANDIN_DATA_AUTO 0     /* action 4 with reason 0 or 6: a user-information object; else 0 */
#define NIMBO_STANDIN_DATA_VALUE 1    /* the integer value given */
#define NIMBO_STANDIN_DATA_TEXT 2     /* a NUL-terminated copy of the text, alive while the callback runs */
#define NIMBO_STANDIN_DATA_USERINFO 3 /* a user-information object made from the profile, whatever the reason */

/* Flags of a queued outcome. */
#define NIMBO_STANDIN_OUTCOME_BEFORE_RETURN 1 /* delivered before the starting kernel call returns: that call waits (up to 10 s) until the callback has returned */
#define NIMBO_STANDIN_OUTCOME_HOLD 2          /* kept until NimboStandin_ReleaseHeld */
#define NIMBO_STANDIN_OUTCOME_TWICE 4         /* delivered two times for one request (a misbehaving library) */

/* Switches of NimboStandin_SetFlag. */
#define NIMBO_STANDIN_FLAG_RECORDING 1              /* keep the call and delivery records (on at start and after a reset) */
#define NIMBO_STANDIN_FLAG_UNTERMINATED_READERS 2   /* readers fill the whole buffer, no terminator */
#define NIMBO_STANDIN_FLAG_UNTERMINATED_PROFILE 4   /* profile fields fill the whole buffer, no terminator */
#define NIMBO_STANDIN_FLAG_UNTERMINATED_TITLES 8    /* link titles (field 1) fill the whole buffer, no terminator */
#define NIMBO_STANDIN_FLAG_UNTERMINATED_ADDRESSES 16 /* link addresses (field 2) fill the whole buffer, no terminator */

/* Texts of the service (NimboStandin_SetText, NimboStandin_GetText). */
#define NIMBO_STANDIN_TEXT_SIGNIN_URL 1
#define NIMBO_STANDIN_TEXT_ACCESS_TOKEN 2
#define NIMBO_STANDIN_TEXT_MEMBER_TOKEN 3
#define NIMBO_STANDIN_TEXT_REFRESH_TOKEN 4

/* Values of NimboStandin_GetValue. */
#define NIMBO_STANDIN_VALUE_SIGNED_IN 1  /* 1 while a user is signed in */
#define NIMBO_STANDIN_VALUE_SSO_ENABLE 2 /* the last value configured with item 6, -1 before any */
#define NIMBO_STANDIN_VALUE_QUEUED 3     /* outcomes and events waiting in the worker's queue */

/* Kernel states (NimboStandin_KernelState). */
#define NIMBO_STANDIN_KERNEL_UNKNOWN 0
#define NIMBO_STANDIN_KERNEL_CREATED 1
#define NIMBO_STANDIN_KERNEL_INITIALIZED 2
#define NIMBO_STANDIN_KERNEL_UNINITIALIZED 3
#define NIMBO_STANDIN_KERNEL_DESTROYED 4
#define NIMBO_STANDIN_KERNEL_STOPPING 5 /* Uninitialize is waiting for a running callback */

/* Counters (NimboStandin_Stat); kept even with recording off. */
#define NIMBO_STANDIN_STAT_CALLS 1          /* calls recorded or counted since the reset */
#define NIMBO_STANDIN_STAT_DELIVERED 2      /* callbacks made (outcomes, events and bursts; a running burst's in batches of 256, all once it has ended) */
#define NIMBO_STANDIN_STAT_DROPPED 3        /* deliveries dropped: the kernel took no callbacks (bursts as above) */
#define NIMBO_STANDIN_STAT_UNINIT_TIMEOUTS 4 /* Uninitialize calls that gave up waiting (NimboStandin_SetUninitPatience) for a running callback */

/* What GetCallData holds for a record. */
#define NIMBO_STANDIN_RECORD_NONE 0
#define NIMBO_STANDIN_RECORD_NARROW 1 /* bytes */
#define NIMBO_STANDIN_RECORD_WIDE 2   /* UTF-16 units in the machine's byte order, without the terminator */
#define NIMBO_STANDIN_RECORD_VALUE 3  /* a 32-bit value, also in the record's value field */

/* One call into the stand-in, as it arrived. */
typedef struct NimboStandinCall {
    int32_t seq;             /* position in the record, from 0 */
    int32_t op;              /* slot position or NIMBO_STANDIN_OP_* */
    int32_t kernelId;        /* the kernel called (or that delivered the object), 0 for none */
    int32_t item;            /* Configure: item id; GetField: field; GetItem: index; else 0 */
    int32_t result;          /* the code returned (GetCount: the count) */
    int32_t pointerNull;     /* 1 when the data, text, buffer or out pointer was null */
    int32_t sizeNull;        /* 1 when the size or length pointer was null */
    int32_t sizeIn;          /* *pSize on entry, the capacity argument, or cbSize */
    int32_t lengthIn;        /* the readers: *pLength on entry */
    int32_t dataKind;        /* NIMBO_STANDIN_RECORD_* */
    int32_t dataLength;      /* bytes (narrow), units (wide) or 4 (value) */
    int32_t value;           /* NIMBO_STANDIN_RECORD_VALUE: the value */
    int64_t pointer;         /* Initialize: the INimboCallback pointer; else the data pointer */
    int32_t onStandinThread; /* 1 when the call came on a thread of the stand-in */
    int32_t reserved;
} NimboStandinCall;

/* One outcome or event handed to a kernel's callback (bursts are not recorded). */
typedef struct NimboStandinDelivery {
    int32_t seq;       /* position in the record, from 0 */
    int32_t kernelId;  /* the kernel it was for */
    int32_t code;      /* action code */
    int32_t reason;    /* reason or sub-code */
    int64_t data;      /* the data value passed */
    int32_t delivered; /* 1: the callback was called; 0: dropped, the kernel took no callbacks */
    int32_t result;    /* what the callback returned (NIMBO_STANDIN_E_THREAD_ENDED: its thread was ended inside it) */
} NimboStandinDelivery;

/* ------------------------------------------------------------ reset and switches */

/* Ends every burst, drops queued and held outcomes (a waiting control call
   returns), waits (up to 10 s) until no outcome is being delivered, and puts
   every script, return code, flag, text, profile, record and counter back to
   its initial value. Live kernels stay, with their ids and states. */
NIMBO_STANDIN_API void NimboStandin_Reset(void);

/* Turns a NIMBO_STANDIN_FLAG_* switch on (on != 0) or off; returns whether it
   was on before, or -1 for an unknown flag. */
NIMBO_STANDIN_API int32_t NimboStandin_SetFlag(int32_t flag, int32_t on);

/* ------------------------------------------------------------ return codes */

/* From now on the kernel operation at slot `op` (3 to 15) returns `code`
   instead of its own answer. A non-zero code refuses: the operation has no
   effect and starts no outcome. 0 accepts, also where the kernel would
   refuse (for example when it is not initialised). Returns 0, or -1 for an
   unknown op. */
NIMBO_STANDIN_API int32_t NimboStandin_SetReturnCode(int32_t op, int32_t code);

/* Gives slot `op` its own answers again. Returns 0, or -1 for an unknown op. */
NIMBO_STANDIN_API int32_t NimboStandin_ClearReturnCode(int32_t op);

/* As NimboStandin_SetReturnCode for Configure with one item id; takes
   precedence over a code set for Configure as a whole. */
NIMBO_STANDIN_API void NimboStandin_SetConfigureReturnCode(int32_t item, int32_t code);

/* Gives Configure with that item its own answers again. */
NIMBO_STANDIN_API void NimboStandin_ClearConfigureReturnCode(int32_t item);

/* ------------------------------------------------------------ outcomes */

/* Queues the outcome of the next accepted request of `action` (1, 2 or 4):
   its reason, a delay in milliseconds from the request, NIMBO_STANDIN_OUTCOME_*
   flags, and its data (NIMBO_STANDIN_DATA_*, with `text` or `value`).
   Queued outcomes are used in order; with none queued the default outcome
   is used. Returns the number queued for the action, or -1 for a bad action. */
NIMBO_STANDIN_API int32_t NimboStandin_QueueOutcome(int32_t action, int32_t reason, int32_t delayMs, int32_t flags,
                                                    int32_t dataKind, const char* text, int64_t value);

/* The outcome of every request of `action` for which none is queued:
   reason and delay (initially 0 and 0; the data is NIMBO_STANDIN_DATA_AUTO).
   Returns 0, or -1 for a bad action. */
NIMBO_STANDIN_API int32_t NimboStandin_SetDefaultOutcome(int32_t action, int32_t reason, int32_t delayMs);

/* Number of held outcomes of `action` (flag NIMBO_STANDIN_OUTCOME_HOLD)
   whose request has been made, or -1 for a bad action. */
NIMBO_STANDIN_API int32_t NimboStandin_HeldCount(int32_t action);

/* Waits up to timeoutMs until at least `count` outcomes of `action` are
   held. Returns the number held, or -1 for a bad action. */
NIMBO_STANDIN_API int32_t NimboStandin_WaitHeld(int32_t action, int32_t count, int32_t timeoutMs);

/* Hands every held outcome of `action` to the worker, each with its delay
   counted from now. With waitMs >= 0 waits until all of them have been
   delivered. Returns how many were released, -1 when the wait timed out,
   -2 when asked to wait on a stand-in thread (nothing waited), -3 for a bad
   action. */
NIMBO_STANDIN_API int32_t NimboStandin_ReleaseHeld(int32_t action, int32_t waitMs);

/* ------------------------------------------------------------ events */

/* Fires one callback (any code, for example 6 with a sub-code and a token
   text, 11, 1001, 1002, or an outcome nobody asked for) to kernel
   `kernelId`, or with 0 to every kernel initialised at delivery, from the
   worker thread. Data as in NimboStandin_QueueOutcome. With waitMs >= 0
   waits until the callbacks have returned and returns how many were made
   (0: no kernel took it); -1 when the wait timed out, -2 when asked to wait
   on a stand-in thread (the event is queued, nothing waited), -3 for an
   unknown kernel id. With waitMs < 0 returns 0 at once. */
NIMBO_STANDIN_API int32_t NimboStandin_FireEvent(int32_t kernelId, int32_t code, int32_t reason, int32_t dataKind,
                                                 const char* text, int64_t value, int32_t waitMs);

/* Starts `threads` threads (1 to 16) that each fire `count` events (count
   < 0: until stopped) as fast as they can at kernel `kernelId` (0: every
   kernel initialised at that moment). Event i of a thread has code
   codes[i % kinds] and reason reasons[i % kinds]; the data is 0. Returns the
   burst's id (> 0), or -1 on bad arguments. */
NIMBO_STANDIN_API int32_t NimboStandin_BurstStart(int32_t kernelId, const int32_t* codes, const int32_t* reasons,
                                                  int32_t kinds, int64_t count, int32_t threads);

/* Asks a burst's threads to stop after their current event. */
NIMBO_STANDIN_API void NimboStandin_BurstStop(int32_t burstId);

/* Waits up to timeoutMs until a burst's threads have ended. Returns 1 when
   they have (the burst is then forgotten), 0 when they still run, -1 for an
   unknown id. `attempted` (events generated) and `delivered` (callbacks
   made) receive the burst's counts so far when not null. */
NIMBO_STANDIN_API int32_t NimboStandin_BurstWait(int32_t burstId, int32_t timeoutMs, int64_t* attempted,
                                                 int64_t* delivered);

/* Waits up to timeoutMs until the worker has nothing queued and delivers
   nothing (held outcomes do not count). Returns 1 when idle, 0 on time-out,
   -2 on a stand-in thread. */
NIMBO_STANDIN_API int32_t NimboStandin_WaitIdle(int32_t timeoutMs);

/* ------------------------------------------------------------ the service's data */

/* Sets a NIMBO_STANDIN_TEXT_* text to `length` bytes (length < 0: up to the
   terminator; null bytes: empty). Bytes are kept as they are, valid UTF-8
   or not. Returns 0, or -1 for an unknown text. */
NIMBO_STANDIN_API int32_t NimboStandin_SetText(int32_t which, const char* bytes, int32_t length);

/* Copies a text into buffer (at most capacity - 1 bytes and a terminator).
   Returns the text's full length, or -1 for an unknown text. */
NIMBO_STANDIN_API int32_t NimboStandin_GetText(int32_t which, char* buffer, int32_t capacity);

/* A NIMBO_STANDIN_VALUE_* value, or -1 for an unknown one. */
NIMBO_STANDIN_API int32_t NimboStandin_GetValue(int32_t which);

/* Sets profile field `field` (1 user id, 2 user name, 3 e-mail; any other
   number too) to `length` bytes (length < 0: up to the terminator); null
   bytes removes the field, which GetField then answers with an empty text
   and E_INVALIDARG. Applies to user-information objects made afterwards.
   Returns 0. */
NIMBO_STANDIN_API int32_t NimboStandin_SetProfileField(int32_t field, const char* bytes, int32_t length);

/* Removes every link of the profile. */
NIMBO_STANDIN_API void NimboStandin_ClearLinks(void);

/* Appends a link (field 1 the title, field 2 the address; lengths < 0: up
   to the terminator). Returns the number of links. */
NIMBO_STANDIN_API int32_t NimboStandin_AddLink(const char* title, int32_t titleLength, const char* address,
                                               int32_t addressLength);

/* Number of user-information, profile, link-list and link objects alive. */
NIMBO_STANDIN_API int32_t NimboStandin_LiveObjects(void);

/* ------------------------------------------------------------ kernels */

/* Id of the most recently created kernel (ids count from 1 and are never
   reused), 0 when none has been created. */
NIMBO_STANDIN_API int32_t NimboStandin_LastKernelId(void);

/* Number of kernels not yet destroyed. */
NIMBO_STANDIN_API int32_t NimboStandin_LiveKernels(void);

/* A kernel's NIMBO_STANDIN_KERNEL_* state; UNKNOWN also for a destroyed
   kernel that a reset has forgotten. */
NIMBO_STANDIN_API int32_t NimboStandin_KernelState(int32_t kernelId);

/* A kernel's COM reference count, 0 when destroyed or unknown. */
NIMBO_STANDIN_API int32_t NimboStandin_KernelRefs(int32_t kernelId);

/* Callbacks made to a kernel so far (outcomes, events and bursts). */
NIMBO_STANDIN_API int64_t NimboStandin_KernelDeliveries(int32_t kernelId);

/* The most recent kernel initialised with this product SID, 0 if none. */
NIMBO_STANDIN_API int32_t NimboStandin_FindKernel(const char* productSid);

/* 1 when called on one of the stand-in's own threads (worker or burst). */
NIMBO_STANDIN_API int32_t NimboStandin_OnStandinThread(void);

/* ------------------------------------------------------------ records */

/* Number of calls recorded since the reset. */
NIMBO_STANDIN_API int32_t NimboStandin_CallCount(void);

/* Copies record `index` into *call. Returns 0, or -1 for a bad index. */
NIMBO_STANDIN_API int32_t NimboStandin_GetCall(int32_t index, NimboStandinCall* call);

/* Copies the bytes that record `index` holds (NIMBO_STANDIN_RECORD_*) into
   buffer, at most capacity bytes. Returns their full number, or -1 for a
   bad index. */
NIMBO_STANDIN_API int32_t NimboStandin_GetCallData(int32_t index, void* buffer, int32_t capacity);

/* Waits up to timeoutMs until at least `count` calls of `op` have arrived
   since the reset (counted with recording off too). Returns the number that
   have arrived. */
NIMBO_STANDIN_API int32_t NimboStandin_WaitForCalls(int32_t op, int32_t count, int32_t timeoutMs);

/* Number of deliveries recorded since the reset. */
NIMBO_STANDIN_API int32_t NimboStandin_DeliveryCount(void);

/* Copies delivery record `index` into *delivery. Returns 0, or -1 for a bad index. */
NIMBO_STANDIN_API int32_t NimboStandin_GetDelivery(int32_t index, NimboStandinDelivery* delivery);

/* A NIMBO_STANDIN_STAT_* counter. */
NIMBO_STANDIN_API int64_t NimboStandin_Stat(int32_t which);

/* How long Uninitialize, and the release of a kernel still initialised,
   waits for the kernel's running callbacks before it gives up and returns
   early (counted in NIMBO_STANDIN_STAT_UNINIT_TIMEOUTS); the callback is
   then kept, not released. 60000 ms at start and after a reset. */
NIMBO_STANDIN_API void NimboStandin_SetUninitPatience(int32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* NIMBO_STANDIN_H */
