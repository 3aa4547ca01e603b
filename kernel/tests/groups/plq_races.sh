# plq_accel: two callers of one file racing (a free against a wait, a close against a wait, a
# free against a run), the racer at the lowest priority beside busy threads, the model's gate
# holding the hardware while each round sets up. On the debug kernel KASAN reports what a race
# breaks; on the stock kernel slab poisoning turns it into an oops. The rounds wait for the
# starved racer: 6.12 (no code paths of its own here) is left out.
# kernels: 6_1 debug
# qemu: -device edu
# timeout: 240

t_probe() { plq_bind_edu; }
t_free_racing_a_wait() { plq_client race_free_wait; }
t_close_racing_a_wait() { plq_client race_close_wait; }
t_free_racing_a_run() { plq_client race_free_run; }
t_rmmod() { kunload plq_accel; }
