/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * Device interface of the plq_accel scoring accelerator: the records of its five ioctls.
 * Shared by the driver and by user-space clients.
 */
#ifndef PLQ_UAPI_H
#define PLQ_UAPI_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* Parameter ids of PLQ_IOCTL_GETPARAM. */
#define PLQ_PARAM_DEVICE_ID 1
#define PLQ_PARAM_RECOVERY_TIMEOUT 2
#define PLQ_PARAM_DEVICE_TYPE 3
#define PLQ_PARAM_PARAM4 4

/* One 64-bit word: the parameter id in, its value out. */
union plq_getparam {
	__u64 param;
	__u64 value;
};

struct plq_userptr {
	__u64 user_address;	/* in: page-aligned address; out: the memory id */
	__u32 user_size;	/* in: size in bytes */
	__u32 reserved;
};

struct plq_score_cfg {
	union {
		struct {
			__u32 start;		/* in: layer base (mode 1) or start offset (mode 0) */
			__u32 layer_count;	/* in */
		};
		__u64 request_id;		/* out */
	};
	__u64 buffers_ptr;	/* user pointer to struct plq_buffer[buffer_count] */
	__u64 buffer_count;
	__u8 option;		/* bit 0 goes to control bit 1 */
	__u8 mode;		/* 0 or 1 */
	__u8 stats;		/* low 4 bits: statistics selector */
	__u8 reserved[5];
};

struct plq_buffer {
	__u64 memory_id;
	__u64 offset;
	__u64 size;
	__u64 patch_count;
	__u64 patches_ptr;	/* user pointer to struct plq_patch[patch_count] */
};

struct plq_patch {
	__u64 offset;		/* in the buffer */
	__u64 size;		/* 1, 2, 4 or 8 */
	__u64 value;		/* the low size bytes are written little-endian */
};

struct plq_wait {
	__u64 request_id;	/* in; out: bytes 0 to 3 hold the hardware status */
	union {
		__u32 timeout;	/* in: milliseconds */
		__u64 drv_start;	/* out: when the worker took the request up */
	};
	__u64 hw_start;		/* out: when the hardware was started */
	__u64 hw_completed;	/* out: when the wait for the hardware ended */
	__u64 drv_completed;	/* out: when the request was done */
	__u64 hw_perf_total;	/* out: register 0x8C */
	__u64 hw_perf_stall;	/* out: register 0x90 */
};

/* Times are CLOCK_MONOTONIC nanoseconds. */

#define PLQ_IOCTL_GETPARAM _IOWR('C', 0x01, union plq_getparam)
#define PLQ_IOCTL_USERPTR _IOWR('C', 0x02, struct plq_userptr)
#define PLQ_IOCTL_FREE _IOWR('C', 0x03, __u64)
#define PLQ_IOCTL_SCORE _IOWR('C', 0x04, struct plq_score_cfg)
#define PLQ_IOCTL_WAIT _IOWR('C', 0x05, struct plq_wait)

#endif /* PLQ_UAPI_H */
