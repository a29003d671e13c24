# Shortcuts for operators and developers. The CMake build directory defaults to build/ beside
# this file; override it with BUILD_DIR=/path.
ROOT := $(patsubst %/,%,$(dir $(abspath $(lastword $(MAKEFILE_LIST)))))
BUILD_DIR ?= $(ROOT)/build

.PHONY: generate-key

# Prints a new entry for VANTREL_ENCRYPTION_KEYS on standard output; build output goes to
# standard error, so `make -s generate-key` can be captured as it is.
generate-key:
	@test -f "$(BUILD_DIR)/build.ninja" || cmake -S "$(ROOT)" -B "$(BUILD_DIR)" -G Ninja >&2
	@cmake --build "$(BUILD_DIR)" --target vantrel-admin >&2
	@"$(BUILD_DIR)/bin/vantrel-admin" generate-key
