// quorletfs-img's commands, each in a file of its own and dispatched by
// main. Each takes the command line from the command's name on (argv[0] is
// "convert") and returns the exit status; a command that throws ends with
// status 1 after main prints its message.
#pragma once

namespace img {

int create(int argc, char *argv[]);
int info(int argc, char *argv[]);
int check(int argc, char *argv[]);
int map(int argc, char *argv[]);
int convert(int argc, char *argv[]);
// 0 when identical, 1 when they differ, 2 on an error, which it prints
// itself.
int compare(int argc, char *argv[]);
int measure(int argc, char *argv[]);
int sparsify(int argc, char *argv[]);
int ls(int argc, char *argv[]);
int cat(int argc, char *argv[]);
int copy_out(int argc, char *argv[]);

}  // namespace img
