# plq_accel scoring requests, run by the software model of the accelerator behind qemu's edu device.
# qemu: -device edu
# timeout: 240

t_probe() { plq_bind_edu; }

t_submission_order() { plq_client order; }

t_invalid_requests() {
	plq_client invalid
	expect_log "invalid mode"
	expect_log "max layer count exceeded"
	expect_log "no buffers"
	expect_log "invalid buffers pointer"
	expect_log "request not valid"
	expect_log "doubled memory id in score config. id:"
	expect_log "buffers' total size too big"
	expect_log "memory object 999 not found"
	expect_log "memory object from another file."
	expect_log "buffer out of bounds. mo size: 8192, buffer offset/size:8192/0"
	expect_log "invalid patch size: 9"
	expect_log "patch out of bounds. buffer size: 100, patch offset/size:96/8"
	expect_log "patches failed validation"
	expect_log "could not enqueue score request -22"
}

t_patches_to_the_last_byte() { plq_client patches; }
t_start_data() { plq_client start_data; }
t_success() { plq_client success; }
t_error_bits() { plq_client error_bits; }

t_wait_busy() {
	plq_client wait_busy
	expect_log "request timed out, id:"
	expect_log "could not find request with id:"
}

t_hardware_timeout() {
	plq_client hw_timeout
	expect_log "hardware timeout occurred"
	expect_log "PLQ not completed, status: 0"
}

t_free_while_queued_or_running() { plq_client free_while_queued; }
t_close_while_running() { plq_client close_while_running; }

t_failed_run_leaves_nothing_mapped() {
	plq_client failed_run
	expect_log "function get_user_pages_remote() failed"
}

# Every run's register accesses, compared whole, over a model that sets status bit 17, leaves the
# statistics invalid, finishes its abort late or never, reports errors or never finishes.
t_transcript() {
	plq_client transcript
	expect_log "PLQ statistics missing"
	expect_log "abort did not complete"
	expect_log "hardware timeout occurred"
	expect_log "PLQ not completed, status: 0"
}

# A request over memory whose process has run another program since it registered it writes
# nothing there.
t_exec_leaves_new_program_alone() {
	plq_client exec
	expect_log "the registering task left its memory map"
}

t_readonly_memory_refused() {
	plq_client readonly
	expect_log "function get_user_pages_remote() failed"
}

# One file holds at most 4096 memory objects and 1024 uncollected requests.
t_limits() {
	plq_client limits
	expect_log "idr allocation for memory failed"
	expect_log "too many uncollected requests"
}

# Each user holds at most 4 MiB of the device, however many files it opens: one user filling
# its share leaves the others room to work.
t_user_shares() {
	plq_client user_shares
	expect_log "idr allocation for memory failed"
	expect_log "too many uncollected requests"
}

# All files of the device together hold at most 32 MiB: many users filling their shares meet
# that bound, and the machine keeps its memory.
t_device_bound() {
	plq_client device_bound
	expect_log "idr allocation for memory failed"
	expect_log "too many uncollected requests"
}

# Memory registered by threads that exit 32 pid namespaces down is counted with what their pids
# cost there: per byte counted they hold about what registrants at the top hold.
t_nested_registrants() { plq_client nested_registrants; }

t_unbind_while_open() { plq_client unbind_while_open; }

t_rmmod() {
	kunload plq_accel
}
