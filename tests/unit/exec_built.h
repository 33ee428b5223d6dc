// Starting another program of this build from a test. A cross build runs
// its tests under an emulator, and the kernel cannot run the build's
// programs by itself: they are started through the same emulator command,
// TEST_EMULATOR (its words as a list of string literals; undefined in a
// native build).
#ifndef EXEC_BUILT_H
#define EXEC_BUILT_H

#include <unistd.h>

#include <initializer_list>
#include <vector>

// execv(path, argv), through the emulator when there is one (the emulated
// program then gets path as its argv[0]). Returns only when the exec fails.
inline int exec_built(const char *path, std::initializer_list<const char *> argv)
{
#ifdef TEST_EMULATOR
	std::vector<const char *> args{TEST_EMULATOR, path};
	args.insert(args.end(), argv.begin() + (argv.size() > 0), argv.end());
	const char *program = args[0];
#else
	std::vector<const char *> args(argv);
	const char *program = path;
#endif
	args.push_back(nullptr);
	return execv(program, const_cast<char *const *>(args.data()));
}

#endif
