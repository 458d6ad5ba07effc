# sellbox: `make demo` runs the main job, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PYTEST ?= /usr/bin/python3 -m pytest
SELLBOX = $(BUILD_DIR)/cmd/sellbox/sellbox

.PHONY: deps configure build test unit e2e peers demo bench bench-render clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

unit: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

e2e: build
	@SELLBOX_BIN=$(abspath $(SELLBOX)) $(PYTEST) -q tests/e2e

# Real MCP servers (npm packages) for the transport end-to-end tests.
peers:
	@scripts/install-test-peers.sh

test: peers unit e2e

demo: build
	@echo '$$ sellbox --version'
	@$(SELLBOX) --version
	@echo
	@echo '$$ sellbox --help'
	@$(SELLBOX) --help

bench: build
	@/usr/bin/python3 bench/startup.py $(SELLBOX)

bench-render: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target render_bench
	@/usr/bin/python3 bench/render.py $(BUILD_DIR)/bench/render_bench

clean:
	@rm -rf $(BUILD_DIR)
