# Two entry points: `make run` starts the server, `make test` runs every test.
# Both install what is missing first (Debian 12, as root or with sudo).

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
NODE_TEST_DIR := mcp-server/tests/node
SERVER := $(BUILD_DIR)/mcp-server/tarnwick-mcp-server

.PHONY: run test setup build node-deps test-sanitize test-tsan bench clean

setup:
	./scripts/setup.sh

node-deps: setup
	cd $(NODE_TEST_DIR) && npm ci --no-audit --no-fund --loglevel=error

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

# Unit and whole-program tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the same tests under ThreadSanitizer (the server binary included).
test-sanitize: setup
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address,undefined
	cmake --build $(BUILD_DIR)-asan -j $(JOBS) --target unit_tests e2e_tests tarnwick-mcp-server
	cd $(BUILD_DIR)-asan && ctest --output-on-failure -j $(JOBS) -E sdk_client

test-tsan: setup
	cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=thread
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target unit_tests e2e_tests tarnwick-mcp-server
	cd $(BUILD_DIR)-tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/mcp-server/tests/tsan.supp ctest --output-on-failure -j $(JOBS) -E sdk_client

bench: setup
	cmake -S . -B $(BUILD_DIR)-release -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR)-release -j $(JOBS)
	@echo "bench tools are in $(BUILD_DIR)-release/mcp-server/ (see README)"

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-release
