DROP TABLE ebpf_trace_policies;
