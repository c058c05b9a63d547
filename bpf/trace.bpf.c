/* Runtime tracer: one program per tracepoint writes a RawTraceEvent (trace_records.h) into the
 * ring buffer for process, file, network and privilege system calls and two scheduler events.
 * Each program first computes the event's severity from the call's arguments, then
 *   - applies the kernel enforcement rule of the event type (trace_enforce_map): alert marks
 *     the record, kill sends SIGKILL to the calling process with bpf_send_signal (never to
 *     PID 1 or the agent);
 *   - reports the event when tracing is enabled, the type is in the event mask, the severity
 *     reaches the minimum and the process is not the agent's own (when filtered); an event a
 *     rule acted on is reported whatever the mask and minimum say.
 * Every reported event counts in trace_stats under its type; a record the full ring buffer
 * could not take counts under key 0. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "trace_records.h"

/* bpf_send_signal and the probe reads are offered to GPL programs only */
char LICENSE[] SEC("license") = "GPL";

/* vmlinux.h is generated from the kernel's type data, which holds no macros, so the kernel
   constants needed here are spelled out. */
#define QUARN_AF_UNIX 1
#define QUARN_AF_INET 2
#define QUARN_AF_INET6 10
#define QUARN_AF_RXRPC 33
#define QUARN_SOCK_RAW 3
#define QUARN_IPPROTO_ESP 50
#define QUARN_SIGKILL 9
#define QUARN_O_ACCMODE 3
#define QUARN_S_ISUID 04000
#define QUARN_S_ISGID 02000
#define QUARN_S_IWOTH 02
#define QUARN_PROT_WRITE 2
#define QUARN_PROT_EXEC 4
/* Bounds the argv loop: indexes 1 to 15 are read at most, and later arguments are left out. */
#define QUARN_MAX_ARGS 16

/* The agent's process (thread group) id, set by the agent before loading: kills in the kernel
 * never reach it, even when its events are not filtered out. */
const volatile __u32 trace_agent_tgid = 0;

/* Shared by all CPUs. The kernel accepts only a power of two that is a multiple of the page size
   as the size. */
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, QUARN_TRACE_RINGBUF_BYTES);
} trace_events SEC(".maps");

/* Array entries start zeroed, so until a configuration is written Enabled is 0 and decide()
   neither reports nor enforces anything. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct TraceConfigBPF);
} trace_config_map SEC(".maps");

/* Reserved for per-process filtering: the agent locates it and nothing writes it yet, so the
 * programs do not read it. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32);
  __type(value, __u32);
} trace_pid_filter SEC(".maps");

/* Each CPU has its own copy of every counter, so a reader has to add the copies up. Event types
   index the array directly, and key 0 is taken by the lost-record count. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 32);
  __type(key, __u32);
  __type(value, __u64);
} trace_stats SEC(".maps");

/* Keyed by event type, with at most one rule per type. A type without an entry has no enforcement. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 32);
  __type(key, __u32);
  __type(value, struct TraceEnforceRuleBPF);
} trace_enforce_map SEC(".maps");

/* Room to join argv: each argument is read at an offset below 128 with at most 128 bytes. */
struct args_buf {
  char text[256];
};
/* Kept in a map because 256 bytes would use half of the 512-byte BPF stack. The text is not
   cleared between calls, so only the bytes written by the current call may be copied out. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct args_buf);
} trace_scratch SEC(".maps");

/* Carries the outcome of decide() into the record. It is set only once the configuration checks
   pass, and BEGIN returns without reading it when decide() gives 0. */
struct decision {
  __u32 action;
  __u32 policy;
};

/* A key outside the array finds no element and is silently not counted. */
static __always_inline void count(__u32 key) {
  __u64 *n = bpf_map_lookup_elem(&trace_stats, &key);
  if (n) __sync_fetch_and_add(n, 1);
}

/* The rule of the type and the configuration: 1 when the event is to be reported. */
static __always_inline int decide(__u32 type, __u32 severity, struct decision *d) {
  /* The switch and the own-process filter come before the rule lookup, so either one turns off
     enforcement as well as reporting. */
  __u32 zero = 0;
  struct TraceConfigBPF *cfg = bpf_map_lookup_elem(&trace_config_map, &zero);
  if (!cfg || !cfg->Enabled) return 0;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  if (cfg->FilterOwnPid && tgid == cfg->AgentPid) return 0;

  d->action = QUARN_TRACE_ACTION_NONE;
  d->policy = 0;
  struct TraceEnforceRuleBPF *rule = bpf_map_lookup_elem(&trace_enforce_map, &type);
  /* Severities are compared as numbers, so the QUARN_SEV_ values must keep rising with
     seriousness. */
  if (rule && rule->Enabled && rule->Action != QUARN_TRACE_ACTION_NONE && severity >= rule->MinSeverity) {
    /* An action other than kill is only noted in the record. A kill is noted only if the signal
       was accepted; otherwise the action stays none and the event must pass the mask and minimum
       like any other. */
    if (rule->Action != QUARN_TRACE_ACTION_KILL) {
      d->action = rule->Action;
      d->policy = rule->PolicyID;
    } else if (tgid != 1 && tgid != trace_agent_tgid && bpf_send_signal(QUARN_SIGKILL) == 0) {
      d->action = QUARN_TRACE_ACTION_KILL;
      d->policy = rule->PolicyID;
    }
  }
  /* Type 1 is bit 0 of the mask, type 2 is bit 1, and so on up to type 32 at bit 31. A type 33
     would wrap around and share bit 0 with type 1. */
  int report = (cfg->EventMaskLo & (1u << ((type - 1) & 31))) && severity >= cfg->MinSeverity;
  return report || d->action != QUARN_TRACE_ACTION_NONE;
}

/* A zeroed record with the process fields filled, or 0 when the ring buffer is full. */
static __always_inline struct RawTraceEvent *reserve(__u32 type, __u32 severity, const struct decision *d) {
  /* Counted before the reservation, so a record lost to a full buffer appears both under its type
     and under key 0. */
  count(type);
  struct RawTraceEvent *e = bpf_ringbuf_reserve(&trace_events, sizeof(struct RawTraceEvent), 0);
  if (!e) {
    count(QUARN_TRACE_STATS_RINGBUF_FULL);
    return 0;
  }
  /* Reserved ring buffer memory still holds old data. Clearing it keeps that out of the record and
     lets the programs skip fields that do not apply; read_argv() also relies on it for the end of
     its text. */
  __builtin_memset(e, 0, sizeof(struct RawTraceEvent));
  e->TimestampNs = bpf_ktime_get_ns();
  e->CgroupID = bpf_get_current_cgroup_id();
  /* The upper half is the thread group id, which user space calls the PID, and the lower half is
     the thread id. The user and group ids below are packed the other way round: user low, group
     high. */
  __u64 pid_tgid = bpf_get_current_pid_tgid();
  e->PID = pid_tgid >> 32;
  e->TID = (__u32)pid_tgid;
  __u64 uid_gid = bpf_get_current_uid_gid();
  e->UID = (__u32)uid_gid;
  e->GID = uid_gid >> 32;
  e->EventType = type;
  e->Severity = severity;
  e->Action = d->action;
  e->PolicyID = d->policy;
  bpf_get_current_comm(e->Comm, sizeof(e->Comm));
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  /* real_parent is the process that created or adopted this one; unlike parent, it does not change
     while a debugger is attached. */
  struct task_struct *parent = BPF_CORE_READ(task, real_parent);
  e->PPID = BPF_CORE_READ(parent, tgid);
  BPF_CORE_READ_STR_INTO(&e->ParentComm, parent, comm);
  struct task_struct *grandparent = BPF_CORE_READ(parent, real_parent);
  BPF_CORE_READ_STR_INTO(&e->GrandparentComm, grandparent, comm);
  return e;
}

/* Declares d and e in the calling function, so it can be used once per program and must come
   before any use of e. The severity expression is expanded twice and must therefore have no side
   effects. Once it has passed, every path must reach END, because the verifier rejects a program
   that leaves a reserved record unsubmitted. */
#define BEGIN(type, severity)                                  \
  struct decision d;                                           \
  if (!decide(type, severity, &d)) return 0;                   \
  struct RawTraceEvent *e = reserve(type, severity, &d);       \
  if (!e) return 0

#define END()                 \
  bpf_ringbuf_submit(e, 0);   \
  return 0

/* A null pointer leaves the field zeroed. Longer strings are cut to size - 1 bytes plus the
   terminator. */
static __always_inline void user_str(char *dst, __u32 size, unsigned long src) {
  if (src) bpf_probe_read_user_str(dst, size, (const void *)src);
}

/* argv[1..] joined by single spaces, at most 127 bytes. */
static __always_inline void read_argv(struct RawTraceEvent *e, unsigned long argvp) {
  __u32 zero = 0;
  struct args_buf *buf = bpf_map_lookup_elem(&trace_scratch, &zero);
  if (!buf || !argvp) return;
  const char *const *argv = (const char *const *)argvp;
  __u32 off = 0;
  /* For argv "ls", "-l", "/tmp": "-l" is read at 0 and returns 3 with its terminator, so off
     becomes 2. The space overwrites that terminator, off is 3, and "/tmp" returns 5, giving off 7
     and the text "-l /tmp". */
  for (int i = 1; i < QUARN_MAX_ARGS; i++) {
    const char *arg = 0;
    if (bpf_probe_read_user(&arg, sizeof(arg), &argv[i]) != 0 || !arg) break;
    if (i > 1) {
      if (off >= 127) break;
      buf->text[off & 127] = ' ';
      off++;
    }
    if (off >= 127) break;
    long n = bpf_probe_read_user_str(&buf->text[off & 127], 128, arg);
    if (n <= 0) break;
    off += n - 1;
  }
  /* The last read may start at 126 and add up to 127 bytes, taking off to 253, so it is cut to 127
     here. Masking without this step would wrap 253 to 125 and 128 to 0. */
  if (off > 127) off = 127;
  barrier_var(off); /* keeps the mask below, which the verifier needs to bound the size */
  bpf_probe_read_kernel(e->Args, off & 127, buf->text);
}

/* The family is read first because it decides which structure follows. Ports are stored in host
   byte order, addresses as they stand in network order. An IPv4 address fills the first 4 bytes of
   Addr; other families leave port and address zero. */
static __always_inline void read_sockaddr(struct RawTraceEvent *e, unsigned long uaddr) {
  if (!uaddr) return;
  __u16 family = 0;
  bpf_probe_read_user(&family, sizeof(family), (const void *)uaddr);
  e->AddrFamily = family;
  if (family == QUARN_AF_INET) {
    struct sockaddr_in sa = {};
    bpf_probe_read_user(&sa, sizeof(sa), (const void *)uaddr);
    e->Port = bpf_ntohs(sa.sin_port);
    __builtin_memcpy(e->Addr, &sa.sin_addr, 4);
  } else if (family == QUARN_AF_INET6) {
    struct sockaddr_in6 sa6 = {};
    bpf_probe_read_user(&sa6, sizeof(sa6), (const void *)uaddr);
    e->Port = bpf_ntohs(sa6.sin6_port);
    __builtin_memcpy(e->Addr, &sa6.sin6_addr, 16);
  }
}

/* Read apart from read_sockaddr() because the severity is needed before a record exists. A null or
   unreadable address gives family 0. */
static __always_inline __u16 user_family(unsigned long uaddr) {
  __u16 family = 0;
  if (uaddr) bpf_probe_read_user(&family, sizeof(family), (const void *)uaddr);
  return family;
}

/* ---- process ---- */

SEC("tracepoint/syscalls/sys_enter_execve")
int trace_sys_enter_execve(struct trace_event_raw_sys_enter *ctx) {
  /* At syscall entry the new image is not loaded yet, so Comm is still the name of the calling
     program, and the call may yet fail. */
  BEGIN(QUARN_EV_EXECVE, QUARN_SEV_LOW);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[0]);
  read_argv(e, ctx->args[1]);
  END();
}

SEC("tracepoint/syscalls/sys_enter_execveat")
int trace_sys_enter_execveat(struct trace_event_raw_sys_enter *ctx) {
  /* The arguments sit one place later than in execve because a directory descriptor comes first. */
  BEGIN(QUARN_EV_EXECVEAT, QUARN_SEV_LOW);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[1]);
  read_argv(e, ctx->args[2]);
  e->Flags = (__u32)ctx->args[4];
  END();
}

SEC("tracepoint/sched/sched_process_fork")
int trace_sched_process_fork(struct trace_event_raw_sched_process_fork *ctx) {
  /* Runs in the context of the creator, so PID is the parent and Detail the child. New threads
     fire this tracepoint too. */
  BEGIN(QUARN_EV_CLONE, QUARN_SEV_INFO);
  e->Detail = BPF_CORE_READ(ctx, child_pid);
  END();
}

SEC("tracepoint/sched/sched_process_exit")
int trace_sched_process_exit(void *ctx __attribute__((unused))) {
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  /* the process ends with its last thread */
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  BEGIN(QUARN_EV_EXIT, QUARN_SEV_INFO);
  /* The low 7 bits hold the fatal signal and the next byte the exit status. exit(3) gives 0x300
     and RetVal 3; death by signal 9 gives RetVal -9. */
  int code = BPF_CORE_READ(task, exit_code);
  e->RetVal = (code & 0x7f) ? -(code & 0x7f) : (code >> 8) & 0xff;
  END();
}

SEC("tracepoint/syscalls/sys_enter_kill")
int trace_sys_enter_kill(struct trace_event_raw_sys_enter *ctx) {
  /* Signal 0 delivers nothing and only tests whether the target exists. Flags holds the target as
     unsigned, so -1 appears as 4294967295. */
  __u32 sig = (__u32)ctx->args[1];
  BEGIN(QUARN_EV_KILL, sig == 0 ? QUARN_SEV_INFO : QUARN_SEV_LOW);
  e->Detail = sig;
  e->Flags = (__u32)ctx->args[0];
  END();
}

SEC("tracepoint/syscalls/sys_enter_prctl")
int trace_sys_enter_prctl(struct trace_event_raw_sys_enter *ctx) {
  /* Only the low 32 bits of the second argument are kept, so a pointer passed there is cut. */
  __u32 option = (__u32)ctx->args[0];
  __u32 severity = QUARN_SEV_INFO;
  if (option == 4 || option == 22 || option == 24) severity = QUARN_SEV_LOW;
  if (option == 47) severity = QUARN_SEV_MEDIUM;
  BEGIN(QUARN_EV_PRCTL, severity);
  e->Detail = option;
  e->Flags = (__u32)ctx->args[1];
  END();
}

SEC("tracepoint/syscalls/sys_enter_dup3")
int trace_sys_enter_dup3(struct trace_event_raw_sys_enter *ctx) {
  /* Descriptors 0 to 2 are standard input, output and error; replacing one is how a process is
     wired to a pipe or socket. A negative number turns into a large unsigned one and stays at
     info. */
  __u32 newfd = (__u32)ctx->args[1];
  BEGIN(QUARN_EV_DUP3, newfd <= 2 ? QUARN_SEV_MEDIUM : QUARN_SEV_INFO);
  e->Detail = (__u32)ctx->args[0];
  e->Flags = newfd;
  END();
}

SEC("tracepoint/syscalls/sys_enter_pipe2")
int trace_sys_enter_pipe2(struct trace_event_raw_sys_enter *ctx) {
  /* The descriptor numbers do not exist yet at entry, so only the flags can be recorded. */
  BEGIN(QUARN_EV_PIPE2, QUARN_SEV_INFO);
  e->Flags = (__u32)ctx->args[1];
  END();
}

/* ---- file ---- */

SEC("tracepoint/syscalls/sys_enter_openat")
int trace_sys_enter_openat(struct trace_event_raw_sys_enter *ctx) {
  /* The access mode is 0 for read-only, 1 for write-only and 2 for read-write, so a nonzero value
     means the file is opened for writing. Detail holds the creation mode, which has meaning only
     when the flags ask for a file to be created. */
  __u32 flags = (__u32)ctx->args[2];
  BEGIN(QUARN_EV_OPENAT, (flags & QUARN_O_ACCMODE) ? QUARN_SEV_LOW : QUARN_SEV_INFO);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[1]);
  e->Flags = flags;
  e->Detail = (__u32)ctx->args[3];
  END();
}

SEC("tracepoint/syscalls/sys_enter_unlinkat")
int trace_sys_enter_unlinkat(struct trace_event_raw_sys_enter *ctx) {
  BEGIN(QUARN_EV_UNLINK, QUARN_SEV_LOW);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[1]);
  e->Flags = (__u32)ctx->args[2];
  END();
}

SEC("tracepoint/syscalls/sys_enter_renameat2")
int trace_sys_enter_renameat2(struct trace_event_raw_sys_enter *ctx) {
  /* Filename is the old path; the new one goes into Args, cut to that field's size. */
  BEGIN(QUARN_EV_RENAME, QUARN_SEV_LOW);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[1]);
  user_str(e->Args, sizeof(e->Args), ctx->args[3]);
  e->Flags = (__u32)ctx->args[4];
  END();
}

SEC("tracepoint/syscalls/sys_enter_fchmodat")
int trace_sys_enter_fchmodat(struct trace_event_raw_sys_enter *ctx) {
  __u32 mode = (__u32)ctx->args[2];
  /* The later test wins: 0644 stays low, 0666 is medium, and 04777 is first medium and then high. */
  __u32 severity = QUARN_SEV_LOW;
  if (mode & QUARN_S_IWOTH) severity = QUARN_SEV_MEDIUM;
  if (mode & (QUARN_S_ISUID | QUARN_S_ISGID)) severity = QUARN_SEV_HIGH;
  BEGIN(QUARN_EV_CHMOD, severity);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[1]);
  e->Flags = mode;
  END();
}

SEC("tracepoint/syscalls/sys_enter_fchownat")
int trace_sys_enter_fchownat(struct trace_event_raw_sys_enter *ctx) {
  /* An owner of -1 means unchanged and counts as low. Flags carries the new group, not the call's
     flags. */
  __u32 uid = (__u32)ctx->args[2];
  BEGIN(QUARN_EV_CHOWN, uid == 0 ? QUARN_SEV_MEDIUM : QUARN_SEV_LOW);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[1]);
  e->Detail = uid;
  e->Flags = (__u32)ctx->args[3];
  END();
}

SEC("tracepoint/syscalls/sys_enter_memfd_create")
int trace_sys_enter_memfd_create(struct trace_event_raw_sys_enter *ctx) {
  /* The name is only a label for the memory file, not a path on disk. */
  BEGIN(QUARN_EV_MEMFD_CREATE, QUARN_SEV_HIGH);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[0]);
  e->Flags = (__u32)ctx->args[1];
  END();
}

/* ---- network ---- */

static __always_inline __u32 address_severity(__u16 family) {
  return family == QUARN_AF_INET || family == QUARN_AF_INET6 ? QUARN_SEV_LOW : QUARN_SEV_INFO;
}

SEC("tracepoint/syscalls/sys_enter_connect")
int trace_sys_enter_connect(struct trace_event_raw_sys_enter *ctx) {
  BEGIN(QUARN_EV_CONNECT, address_severity(user_family(ctx->args[1])));
  read_sockaddr(e, ctx->args[1]);
  e->Detail = (__u32)ctx->args[0];
  END();
}

SEC("tracepoint/syscalls/sys_enter_bind")
int trace_sys_enter_bind(struct trace_event_raw_sys_enter *ctx) {
  BEGIN(QUARN_EV_BIND, address_severity(user_family(ctx->args[1])));
  read_sockaddr(e, ctx->args[1]);
  e->Detail = (__u32)ctx->args[0];
  END();
}

SEC("tracepoint/syscalls/sys_enter_accept4")
int trace_sys_enter_accept4(struct trace_event_raw_sys_enter *ctx) {
  /* The peer is unknown until the call returns, so the record has the listening descriptor but no
     address. */
  BEGIN(QUARN_EV_ACCEPT, QUARN_SEV_INFO);
  e->Detail = (__u32)ctx->args[0];
  e->Flags = (__u32)ctx->args[3];
  END();
}

SEC("tracepoint/syscalls/sys_enter_listen")
int trace_sys_enter_listen(struct trace_event_raw_sys_enter *ctx) {
  BEGIN(QUARN_EV_LISTEN, QUARN_SEV_INFO);
  e->Detail = (__u32)ctx->args[0];
  e->Flags = (__u32)ctx->args[1];
  END();
}

SEC("tracepoint/syscalls/sys_enter_socket")
int trace_sys_enter_socket(struct trace_event_raw_sys_enter *ctx) {
  __u32 family = (__u32)ctx->args[0];
  __u32 type = (__u32)ctx->args[1];
  __u32 protocol = (__u32)ctx->args[2];
  __u32 severity = QUARN_SEV_INFO;
  /* The type argument also carries flags such as close-on-exec, so it is masked before comparing:
     0x80003 is a raw socket with that flag. Detail keeps the unmasked value. */
  if ((type & 0xff) == QUARN_SOCK_RAW) severity = QUARN_SEV_MEDIUM;
  if (family == QUARN_AF_RXRPC || ((type & 0xff) == QUARN_SOCK_RAW && protocol == QUARN_IPPROTO_ESP))
    severity = QUARN_SEV_CRITICAL;
  BEGIN(QUARN_EV_SOCKET, severity);
  e->AddrFamily = (__u16)family;
  e->Detail = type;
  e->Flags = protocol;
  END();
}

/* ---- privilege and system ---- */

SEC("tracepoint/syscalls/sys_enter_setuid")
int trace_sys_enter_setuid(struct trace_event_raw_sys_enter *ctx) {
  __u32 uid = (__u32)ctx->args[0];
  __u32 severity = QUARN_SEV_MEDIUM;
  /* The helper returns the real user id. A setuid-root program started by user 1000 therefore
     counts as critical when it calls setuid(0), although its effective id is already 0. */
  if (uid == 0) severity = (__u32)bpf_get_current_uid_gid() != 0 ? QUARN_SEV_CRITICAL : QUARN_SEV_HIGH;
  BEGIN(QUARN_EV_SETUID, severity);
  e->Detail = uid;
  END();
}

SEC("tracepoint/syscalls/sys_enter_setgid")
int trace_sys_enter_setgid(struct trace_event_raw_sys_enter *ctx) {
  __u32 gid = (__u32)ctx->args[0];
  BEGIN(QUARN_EV_SETGID, gid == 0 ? QUARN_SEV_HIGH : QUARN_SEV_MEDIUM);
  e->Detail = gid;
  END();
}

SEC("tracepoint/syscalls/sys_enter_ptrace")
int trace_sys_enter_ptrace(struct trace_event_raw_sys_enter *ctx) {
  __u32 request = (__u32)ctx->args[0];
  /* Requests not listed below stay at medium. Flags holds the target's process id. */
  __u32 severity = QUARN_SEV_MEDIUM;
  if (request == 16 || request == 16902) severity = QUARN_SEV_HIGH;
  if (request == 4 || request == 5) severity = QUARN_SEV_CRITICAL;
  BEGIN(QUARN_EV_PTRACE, severity);
  e->Detail = request;
  e->Flags = (__u32)ctx->args[1];
  END();
}

SEC("tracepoint/syscalls/sys_enter_finit_module")
int trace_sys_enter_finit_module(struct trace_event_raw_sys_enter *ctx) {
  /* The module arrives as an open descriptor, so no path is at hand; Detail has the descriptor and
     Args the module parameters. */
  BEGIN(QUARN_EV_FINIT_MODULE, QUARN_SEV_HIGH);
  e->Detail = (__u32)ctx->args[0];
  user_str(e->Args, sizeof(e->Args), ctx->args[1]);
  END();
}

SEC("tracepoint/syscalls/sys_enter_init_module")
int trace_sys_enter_init_module(struct trace_event_raw_sys_enter *ctx) {
  /* The module image is passed from memory, so only its parameter string can be recorded. */
  BEGIN(QUARN_EV_INIT_MODULE, QUARN_SEV_CRITICAL);
  user_str(e->Args, sizeof(e->Args), ctx->args[2]);
  END();
}

SEC("tracepoint/syscalls/sys_enter_mount")
int trace_sys_enter_mount(struct trace_event_raw_sys_enter *ctx) {
  BEGIN(QUARN_EV_MOUNT, QUARN_SEV_MEDIUM);
  /* Filename is the source and Args the mount point. The source may be null, which leaves Filename
     empty. */
  user_str(e->Filename, sizeof(e->Filename), ctx->args[0]);
  user_str(e->Args, sizeof(e->Args), ctx->args[1]);
  e->Flags = (__u32)ctx->args[3];
  END();
}

SEC("tracepoint/syscalls/sys_enter_umount")
int trace_sys_enter_umount(struct trace_event_raw_sys_enter *ctx) {
  BEGIN(QUARN_EV_UMOUNT, QUARN_SEV_MEDIUM);
  user_str(e->Filename, sizeof(e->Filename), ctx->args[0]);
  e->Flags = (__u32)ctx->args[1];
  END();
}

SEC("tracepoint/syscalls/sys_enter_mprotect")
int trace_sys_enter_mprotect(struct trace_event_raw_sys_enter *ctx) {
  __u32 prot = (__u32)ctx->args[2];
  /* Calls without execute permission leave before BEGIN, so they are neither counted nor matched
     against a rule. Of the rest, read-execute (5) is low and read-write-execute (7) is critical. */
  if (!(prot & QUARN_PROT_EXEC)) return 0;
  BEGIN(QUARN_EV_MPROTECT, (prot & QUARN_PROT_WRITE) ? QUARN_SEV_CRITICAL : QUARN_SEV_LOW);
  e->Flags = prot;
  END();
}
