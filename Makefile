# Entry points: `make demo` shows the server at work against a local gateway,
# `make test` runs every test, `make run` starts the server on this terminal.
# Each installs what is missing first (Debian 12, as root or with sudo).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
NODE_TEST_DIR := mcp-server/tests/node
DEMO_DIR := demo
SERVER := $(BUILD_DIR)/mcp-server/tarnwick-mcp-server
GATEWAY := $(BUILD_DIR)/local-gateway/tarnwick-local-gateway
PACKAGE_DIR ?= build-package
# `make local-gateway`: where it listens and keeps its data between runs.
LOCAL_GATEWAY_LISTEN ?= 127.0.0.1:8787
LOCAL_GATEWAY_DATA ?= tarnwick-local-data

# Make's "Entering/Leaving directory" lines (ours and those of the build tool's
# own make) tell a reader nothing.
MAKEFLAGS += --no-print-directory

# A compiler cache where one is installed: a fresh clone built again on the
# same machine (as CI does) reuses the objects of earlier builds. Paths below
# the checkout are hashed relative to it, so the clone's folder does not matter.
ifneq ($(shell command -v ccache 2>/dev/null),)
export CMAKE_C_COMPILER_LAUNCHER := ccache
export CMAKE_CXX_COMPILER_LAUNCHER := ccache
export CCACHE_BASEDIR := $(CURDIR)
# Sources compiled with a precompiled header (cmake/BuildSpeed.cmake) are
# cached only with these two allowances; the header's own bytes are hashed.
export CCACHE_SLOPPINESS := pch_defines,time_macros
endif

.PHONY: run test setup build node-deps demo local-gateway package test-package \
	test-sanitize test-tsan bench fuzz soak lint format-check clean

setup:
	@./scripts/setup.sh

# Node modules are installed from the lock files, and again only when a lock changes.
%/node_modules/.package-lock.json: %/package-lock.json %/package.json | setup
	@echo "Installing the Node modules of $*"
	@cd $* && npm ci --no-audit --no-fund --loglevel=error

node-deps: setup $(NODE_TEST_DIR)/node_modules/.package-lock.json $(DEMO_DIR)/node_modules/.package-lock.json

build: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the server on this terminal's stdin/stdout with the caller's
# environment; the server reads `.env` from the current directory or a parent.
# Set-up and build output goes to stderr so that stdout carries protocol only.
run:
	@./scripts/setup.sh >&2
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >&2
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwick-mcp-server >&2
	@exec $(SERVER) $(ARGS)

test: node-deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# A scripted agent session through the real server against a local gateway on
# a free loopback port with a fresh data directory and a generated key. Every
# setting is passed explicitly, so nothing in the caller's environment or in a
# .env file can point it at a real gateway. The build's output goes to
# DEMO_LOG; a failed build shows its end and where the rest is.
# ARGS passes options on, e.g. ARGS="--raw" for the exact text of each answer.
DEMO_LOG := $(BUILD_DIR)/demo-build.log
demo: setup $(DEMO_DIR)/node_modules/.package-lock.json
	@mkdir -p $(BUILD_DIR)
	@echo "Building the server and the local gateway (log: $(DEMO_LOG))"
	@{ cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) && \
	  cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwick-mcp-server tarnwick-local-gateway; \
	} >$(DEMO_LOG) 2>&1 || { tail -n 30 $(DEMO_LOG); \
	  echo "The build failed; the whole log is in $(DEMO_LOG)."; exit 1; }
	@node $(DEMO_DIR)/demo.mjs --server $(SERVER) --gateway $(GATEWAY) $(ARGS)

# The local gateway in the foreground, with a persistent data directory; prints
# the mcpServers entry for a host. Stop it with Ctrl-C.
local-gateway: setup
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwick-mcp-server tarnwick-local-gateway
	node $(DEMO_DIR)/local-gateway.mjs --server $(SERVER) --gateway $(GATEWAY) \
		--listen $(LOCAL_GATEWAY_LISTEN) --data-dir $(LOCAL_GATEWAY_DATA)

# A stripped Release build of both programs wrapped in a Debian package.
package: setup
	cmake -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target tarnwick-mcp-server tarnwick-local-gateway
	cd $(PACKAGE_DIR) && cpack -G DEB
	@ls -l $(PACKAGE_DIR)/*.deb

# Checks the package: declared dependencies, both binaries, stripped, runnable.
test-package: package
	./scripts/check-package.sh $(PACKAGE_DIR)/*.deb

# Both programs and their tests; the Node clients and the demo run against the
# default build only (the sanitized binaries are what the C++ tests exercise).
SANITIZED_TARGETS := unit_tests e2e_tests tarnwick-mcp-server tarnwick-local-gateway \
	local_table_tests local_storage_tests local_gateway_unit_tests local_gateway_e2e_tests
UNSANITIZED_TESTS := ^(sdk_client|sdk_transfers|inspector_cli|demo_session)$$

# Unit and whole-program tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the same tests under ThreadSanitizer (the server binary included). These
# builds, like the fuzz build, compile each source on its own: unity batches
# are measured for the everyday build only.
test-sanitize: setup
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address,undefined \
	  -DTARNWICK_UNITY_BUILD=OFF
	cmake --build $(BUILD_DIR)-asan -j $(JOBS) --target $(SANITIZED_TARGETS)
	cd $(BUILD_DIR)-asan && ctest --output-on-failure -j $(JOBS) -E '$(UNSANITIZED_TESTS)'

test-tsan: setup
	cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=thread \
	  -DTARNWICK_UNITY_BUILD=OFF
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target $(SANITIZED_TARGETS)
	cd $(BUILD_DIR)-tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/mcp-server/tests/tsan.supp ctest --output-on-failure -j $(JOBS) -E '$(UNSANITIZED_TESTS)'

bench: setup
	cmake -S . -B $(BUILD_DIR)-release -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR)-release -j $(JOBS)
	@echo "bench tools are in $(BUILD_DIR)-release/mcp-server/ (see README)"

# Each libFuzzer target (ASan + UBSan, clang) for FUZZ_SECONDS; the corpus
# grows in the build directory, seeded from mcp-server/fuzz/corpus, and a
# crashing input is kept there as crash-*.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := dispatcher_fuzz args_fuzz readers_fuzz writer_fuzz parse_fuzz
fuzz: setup
	cmake -S . -B $(BUILD_DIR)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWICK_FUZZ=ON -DTARNWICK_UNITY_BUILD=OFF
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_DIR)-fuzz/corpus/$$t; \
	  echo "== $$t for $(FUZZ_SECONDS) s"; \
	  $(BUILD_DIR)-fuzz/mcp-server/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_DIR)-fuzz/ $(BUILD_DIR)-fuzz/corpus/$$t mcp-server/fuzz/corpus/$$t; \
	done

# Load and cancellation soak against the in-process fake gateway (Release).
# SOAK_ARGS passes options through, e.g. SOAK_ARGS="--calls 20000".
soak: setup
	cmake -S . -B $(BUILD_DIR)-release -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR)-release -j $(JOBS) --target soak
	$(BUILD_DIR)-release/mcp-server/soak $(SOAK_ARGS)

# clang-tidy (checks and the reason for each one left out in .clang-tidy) over
# the code of every program: both programs, common/ and the fuzz targets; any
# finding fails. Tests, test support and the benchmark tools are left out of
# the gate: linting them more than doubles its time in CI, for code that no
# user runs. A build
# directory of its own, without unity batches, so that the compile database
# names each source file (configured only, not built), and without g++-only
# options that clang-tidy would refuse; the fuzz targets need
# a clang build with TARNWICK_FUZZ. A file passed once is not analysed again
# until it or anything it includes changes (scripts/clang-tidy-cached).
LINT_SOURCES := $(CURDIR)/(mcp-server/src|local-gateway/(src|table|storage)|common)/(?!.*(_test|_bench)\.cc$$).*\.cc$$
lint: setup
	cmake -S . -B $(BUILD_DIR)-lint -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_UNITY_BUILD=OFF \
	  -DTARNWICK_FAST_DEBUG_INFO=OFF >/dev/null
	cmake -S . -B $(BUILD_DIR)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DTARNWICK_FUZZ=ON -DTARNWICK_UNITY_BUILD=OFF >/dev/null
	run-clang-tidy-14 -clang-tidy-binary $(CURDIR)/scripts/clang-tidy-cached -p $(BUILD_DIR)-lint -quiet -j $(JOBS) \
	  -extra-arg=-Wno-unknown-warning-option -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
	  '$(LINT_SOURCES)'
	run-clang-tidy-14 -clang-tidy-binary $(CURDIR)/scripts/clang-tidy-cached -p $(BUILD_DIR)-fuzz -quiet -j $(JOBS) \
	  '$(CURDIR)/mcp-server/fuzz/'

# Every C++ file of the repository in the form .clang-format gives it.
format-check:
	git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-lint $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-release $(BUILD_DIR)-fuzz \
		$(PACKAGE_DIR)
