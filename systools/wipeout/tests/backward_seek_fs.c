/* A file system through FUSE holding one writable file, "data", of 8192 bytes in memory, whose
 * answers to SEEK_DATA go backwards: data is found at offset 0 whatever offset is asked, and a
 * hole at 4096 after it. A reader that trusts the answers to move forward never ends. Each write
 * is recorded as "write <offset> <size>" in the record file.
 *
 *   backward_seek_fs <mount point> <record file>
 *
 * Runs in the foreground until the mount point is unmounted. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define FILE_SIZE 8192
#define HOLE_AT 4096

static char content[FILE_SIZE];
static int present = 1;
static const char *record_path;

static int is_file(const char *path) { return present && strcmp(path, "/data") == 0; }

static int seek_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
	(void)fi;
	memset(st, 0, sizeof(*st));
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (!is_file(path))
		return -ENOENT;
	st->st_mode = S_IFREG | 0644;
	st->st_nlink = 1;
	st->st_size = FILE_SIZE;
	st->st_blocks = FILE_SIZE / 512;
	return 0;
}

static int seek_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
			struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
	(void)offset, (void)fi, (void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOTDIR;
	fill(buffer, ".", NULL, 0, 0);
	fill(buffer, "..", NULL, 0, 0);
	if (present)
		fill(buffer, "data", NULL, 0, 0);
	return 0;
}

static int seek_open(const char *path, struct fuse_file_info *fi) {
	if (!is_file(path))
		return -ENOENT;
	fi->direct_io = 1; /* every write reaches this server */
	return 0;
}

static int seek_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
	(void)path, (void)fi;
	if (offset >= FILE_SIZE)
		return 0;
	if (size > (size_t)(FILE_SIZE - offset))
		size = (size_t)(FILE_SIZE - offset);
	memcpy(buffer, content + offset, size);
	return (int)size;
}

static int seek_write(const char *path, const char *data, size_t size, off_t offset,
		      struct fuse_file_info *fi) {
	(void)path, (void)fi;
	FILE *record = fopen(record_path, "a");
	if (record) {
		fprintf(record, "write %lld %zu\n", (long long)offset, size);
		fclose(record);
	}
	if (offset >= FILE_SIZE || size > (size_t)(FILE_SIZE - offset))
		return -EFBIG;
	memcpy(content + offset, data, size);
	return (int)size;
}

static off_t seek_lseek(const char *path, off_t offset, int whence, struct fuse_file_info *fi) {
	(void)path, (void)fi;
	if (offset >= FILE_SIZE)
		return -ENXIO;
	if (whence == SEEK_DATA)
		return 0;
	if (whence == SEEK_HOLE)
		return offset < HOLE_AT ? HOLE_AT : FILE_SIZE;
	return -EINVAL;
}

static int seek_unlink(const char *path) {
	if (!is_file(path))
		return -ENOENT;
	present = 0;
	return 0;
}

static const struct fuse_operations operations = {
    .getattr = seek_getattr,
    .readdir = seek_readdir,
    .open = seek_open,
    .read = seek_read,
    .write = seek_write,
    .lseek = seek_lseek,
    .unlink = seek_unlink,
};

int main(int argc, char *argv[]) {
	if (argc != 3) {
		fprintf(stderr, "usage: %s <mount point> <record file>\n", argv[0]);
		return 2;
	}
	record_path = argv[2];
	memset(content, 'D', sizeof(content));
	char *fuse_argv[] = {argv[0], "-f", "-s", argv[1], NULL};
	return fuse_main(4, fuse_argv, &operations, NULL);
}
