/* Records the runtime tracer shares with the agent: the event record of the ring buffer, the
 * kernel-side configuration and the enforcement rule. Read by the trace object (clang -target
 * bpf, after vmlinux.h) and by the trace manager (g++), so both sides check every size and
 * offset here. Integers in host byte order; text fields end at the first zero byte or at the
 * end of their array.
 *
 * Severities the trace object gives (0 info, 1 low, 2 medium, 3 high, 4 critical):
 *   execve, execveat                      low
 *   openat                                info; low when opened for writing
 *   connect, bind                         info; low for IPv4 and IPv6 addresses
 *   accept, listen, pipe2, clone, exit    info
 *   kill                                  info for signal 0, else low
 *   unlink, rename                        low
 *   chmod                                 low; medium when world-writable; high with set-id bits
 *   chown                                 low; medium when the new owner is root
 *   setuid                                medium; high to uid 0, critical to uid 0 from another user
 *   setgid                                medium; high to gid 0
 *   ptrace                                medium; high for attach and seize; critical for
 *                                         POKETEXT and POKEDATA
 *   mount, umount                         medium
 *   finit_module                          high; init_module critical
 *   mprotect                              low; critical for writable and executable together
 *                                         (only changes that make memory executable are reported)
 *   socket                                info; medium for raw sockets; critical for AF_RXRPC
 *                                         and raw IPPROTO_ESP sockets
 *   dup3                                  info; medium onto stdin, stdout or stderr
 *   prctl                                 info; low for PR_SET_DUMPABLE, PR_CAPBSET_DROP and
 *                                         PR_SET_SECCOMP; medium for PR_CAP_AMBIENT
 *   memfd_create                          high
 */
#ifndef QUARN_TRACE_RECORDS_H
#define QUARN_TRACE_RECORDS_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#ifdef __cplusplus
#define QUARN_LAYOUT(cond) static_assert(cond, #cond)
namespace quarn::ebpf {
#else
#define QUARN_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

#define QUARN_OFFSET(type, field) __builtin_offsetof(struct type, field)

#define QUARN_TRACE_RINGBUF_BYTES (16 * 1024 * 1024)
#define QUARN_TRACE_EVENT_TYPES 27

/* RawTraceEvent.EventType and the keys of trace_enforce_map and trace_stats */
#define QUARN_EV_EXECVE 1
#define QUARN_EV_EXECVEAT 2
#define QUARN_EV_OPENAT 3
#define QUARN_EV_CONNECT 4
#define QUARN_EV_ACCEPT 5
#define QUARN_EV_CLONE 6
#define QUARN_EV_EXIT 7
#define QUARN_EV_KILL 8
#define QUARN_EV_UNLINK 9
#define QUARN_EV_RENAME 10
#define QUARN_EV_CHMOD 11
#define QUARN_EV_CHOWN 12
#define QUARN_EV_SETUID 13
#define QUARN_EV_SETGID 14
#define QUARN_EV_PTRACE 15
#define QUARN_EV_MOUNT 16
#define QUARN_EV_UMOUNT 17
#define QUARN_EV_FINIT_MODULE 18
#define QUARN_EV_MPROTECT 19
#define QUARN_EV_BIND 20
#define QUARN_EV_SOCKET 21
#define QUARN_EV_LISTEN 22
#define QUARN_EV_DUP3 23
#define QUARN_EV_PIPE2 24
#define QUARN_EV_PRCTL 25
#define QUARN_EV_MEMFD_CREATE 26
#define QUARN_EV_INIT_MODULE 27

/* trace_stats key 0 has no event type: it counts records lost because the ring buffer was full. */
#define QUARN_TRACE_STATS_RINGBUF_FULL 0

#define QUARN_SEV_INFO 0
#define QUARN_SEV_LOW 1
#define QUARN_SEV_MEDIUM 2
#define QUARN_SEV_HIGH 3
#define QUARN_SEV_CRITICAL 4

/* RawTraceEvent.Action and TraceEnforceRuleBPF.Action */
#define QUARN_TRACE_ACTION_NONE 0
#define QUARN_TRACE_ACTION_ALERT 1
#define QUARN_TRACE_ACTION_KILL 2
#define QUARN_TRACE_ACTION_SIMULATE 3

/* One ring-buffer entry, no header. Per-type fields:
 *   execve, execveat  Filename path, Args the arguments after argv[0] joined by spaces (at most
 *                     127 bytes), Flags the execveat flags
 *   openat            Filename, Flags open flags, Detail mode
 *   connect, bind     AddrFamily, Port, Addr from the socket address, Detail fd
 *   accept            Detail fd, Flags accept4 flags
 *   clone             Detail child id (PID and TID are the parent's)
 *   exit              RetVal exit status, or minus the signal that ended the process; only the
 *                     last thread of a process reports
 *   kill              Detail signal, Flags target pid
 *   unlink            Filename, Flags unlinkat flags
 *   rename            Filename old path, Args new path, Flags renameat2 flags
 *   chmod             Filename, Flags mode
 *   chown             Filename, Detail uid, Flags gid
 *   setuid, setgid    Detail new id
 *   ptrace            Detail request, Flags target pid
 *   mount             Filename source, Args target, Flags mount flags
 *   umount            Filename target, Flags umount flags
 *   finit_module      Detail fd, Args parameters; init_module: Args parameters
 *   mprotect          Flags protection bits (1 read, 2 write, 4 execute)
 *   socket            AddrFamily family, Detail type with its flags, Flags protocol
 *   listen            Detail fd, Flags backlog
 *   dup3              Detail old fd, Flags new fd
 *   pipe2             Flags pipe2 flags
 *   prctl             Detail option, Flags second argument
 *   memfd_create      Filename name, Flags memfd flags */
struct RawTraceEvent {
  __u64 TimestampNs; /* monotonic clock */
  __u64 CgroupID;
  __u32 PID; /* thread group */
  __u32 TID;
  __u32 PPID;
  __u32 UID;
  __u32 GID;
  __u32 EventType;
  __u32 Severity;
  __u32 Flags;
  __s64 RetVal;
  __u32 Detail;
  __u16 Port;
  __u16 AddrFamily;
  __u8 Addr[16];
  char Comm[16];
  char Filename[256];
  char Args[128];
  char ParentComm[16];
  char GrandparentComm[16];
  __u32 Action;   /* what the kernel already did */
  __u32 PolicyID; /* the rule's policy when Action is not 0 */
};
QUARN_LAYOUT(sizeof(struct RawTraceEvent) == 520);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, TimestampNs) == 0);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, CgroupID) == 8);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, PID) == 16);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, TID) == 20);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, PPID) == 24);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, UID) == 28);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, GID) == 32);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, EventType) == 36);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Severity) == 40);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Flags) == 44);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, RetVal) == 48);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Detail) == 56);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Port) == 60);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, AddrFamily) == 62);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Addr) == 64);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Comm) == 80);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Filename) == 96);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Args) == 352);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, ParentComm) == 480);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, GrandparentComm) == 496);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, Action) == 512);
QUARN_LAYOUT(QUARN_OFFSET(RawTraceEvent, PolicyID) == 516);

/* trace_config_map, key 0. Nothing is reported while Enabled is 0. */
struct TraceConfigBPF {
  __u32 Enabled;
  __u32 EventMaskLo; /* bit (id - 1) per event type */
  __u32 MinSeverity;
  __u32 FilterOwnPid;
  __u32 AgentPid; /* 0 unless FilterOwnPid */
  __u32 Pad[3];
};
QUARN_LAYOUT(sizeof(struct TraceConfigBPF) == 32);
QUARN_LAYOUT(QUARN_OFFSET(TraceConfigBPF, Enabled) == 0);
QUARN_LAYOUT(QUARN_OFFSET(TraceConfigBPF, EventMaskLo) == 4);
QUARN_LAYOUT(QUARN_OFFSET(TraceConfigBPF, MinSeverity) == 8);
QUARN_LAYOUT(QUARN_OFFSET(TraceConfigBPF, FilterOwnPid) == 12);
QUARN_LAYOUT(QUARN_OFFSET(TraceConfigBPF, AgentPid) == 16);
QUARN_LAYOUT(QUARN_OFFSET(TraceConfigBPF, Pad) == 20);

/* trace_enforce_map, keyed by event type. A rule acts on events of its type whose severity is
 * at least MinSeverity, whether or not the configuration reports them; an acting rule always
 * reports its event. A kill never reaches PID 1 or the agent: the record then carries no
 * action and the agent decides (and refuses) in user space. */
struct TraceEnforceRuleBPF {
  __u32 Enabled;
  __u32 Action;
  __u32 MinSeverity;
  __u32 PolicyID;
};
QUARN_LAYOUT(sizeof(struct TraceEnforceRuleBPF) == 16);
QUARN_LAYOUT(QUARN_OFFSET(TraceEnforceRuleBPF, Enabled) == 0);
QUARN_LAYOUT(QUARN_OFFSET(TraceEnforceRuleBPF, Action) == 4);
QUARN_LAYOUT(QUARN_OFFSET(TraceEnforceRuleBPF, MinSeverity) == 8);
QUARN_LAYOUT(QUARN_OFFSET(TraceEnforceRuleBPF, PolicyID) == 12);

#undef QUARN_OFFSET
#undef QUARN_LAYOUT

#ifdef __cplusplus
}  // namespace quarn::ebpf
#endif

#endif
