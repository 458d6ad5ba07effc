# sellbox: `make demo` runs the main job, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PYTEST ?= /usr/bin/python3 -m pytest
SELLBOX = $(BUILD_DIR)/cmd/sellbox/sellbox

.PHONY: help deps configure build program seed-check batch-check layer-check codec-check write-door-check names-check test unit e2e peers sanitize fuzz demo first-call bench bench-render bench-durable bench-competitor-fileops bench-competitor-reconcile bench-competitor-extension bench-runtime bench-download bench-chat bench-download-cmd bench-brief bench-brief-format bench-param-file clean bench-filter-messages bench-reply-context bench-collect bench-prepare bench-xlsx bench-desktop-bridge bench-material-extract bench-material-prune bench-competitor-monitor bench-site-secrets bench-product-excel bench-qmv-fetch bench-site-publish bench-competitor-profiles bench-hostile-docs bench-docs-depth bench-render-memory bench-docs-read bench-docs-apply-plan bench-docs-apply-docx bench-docs-apply-pdf bench-chat-memory bench-jq bench-chat-hashing bench-small-command bench-smoke

# Bare `make` says what there is to make.
.DEFAULT_GOAL := help
help:
	@echo 'sellbox: make TARGET'
	@echo '  demo         build the program alone and show the main job on its built-in catalog'
	@echo '  first-call   the README'"'"'s first call against the stand-in gateway'
	@echo '  program      build the program alone ($(SELLBOX))'
	@echo '  build        build everything: the program, the unit test programs, the benchmarks'
	@echo '  test         every check and test, the demo among them (about half an hour on two cores)'
	@echo '  unit         the unit tests (ctest)'
	@echo '  e2e          the end-to-end tests (pytest; SELLBOX_TEST_TIMEOUT_FACTOR stretches their bounds)'
	@echo '  layer-check codec-check batch-check seed-check write-door-check names-check   the source checks'
	@echo '  sanitize     every test against an AddressSanitizer/UBSan build of its own'
	@echo '  fuzz         every fuzz target for FUZZ_SECONDS each'
	@echo '  bench        the benchmarks, each a ratio to a baseline of the same run'
	@echo '  bench-smoke  every benchmark script once at its smallest size'
	@echo '  bench-NAME   one benchmark alone (docs/building.md lists them)'
	@echo '  deps         install the Debian packages the build needs'
	@echo '  peers        install the real MCP servers the transport tests use'
	@echo '  clean        remove $(BUILD_DIR)'
	@echo 'docs/building.md says more of each.'

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone, without the test programs and benchmarks.
program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target sellbox

# The embedded seed catalog is generated from the tables of
# scripts/gen_seed_tools.py; fails when it was edited by hand.
seed-check:
	@/usr/bin/python3 scripts/gen_seed_tools.py --check

# Sources compiled in one batch must not share a file-local function name.
batch-check: configure
	@/usr/bin/python3 scripts/check_batch_names.py $(BUILD_DIR)

# No include or link dependency runs up the layer table of ARCHITECTURE.md.
layer-check:
	@/usr/bin/python3 scripts/check_layers.py

# Only codec sources and the headers marked codec-only (which only codec
# sources include) reach the field-table templates, jsonstrict/fields_detail.hpp.
codec-check:
	@/usr/bin/python3 scripts/check_codec_headers.py

# A tool call reaches the gateway's proxy only by the sends the claimed writes
# go through; a workflow's write takes the request's claim in the store.
write-door-check:
	@/usr/bin/python3 scripts/check_write_door.py

# A converted package's types, functions and constants do not repeat its name.
names-check:
	@/usr/bin/python3 scripts/check_plain_names.py

unit: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Two workers per core, and six at least: the suite mostly waits on its
# loopback servers and child processes, so more workers than cores fill the
# time one leaves idle (on two cores, six workers end the suite in about
# three quarters of the time four take). Tests that share a resource (a fixed
# port) carry an xdist_group mark and run on one worker, one after another.
E2E_JOBS ?= $(shell j=$$(( $(JOBS) * 2 )); [ $$j -ge 6 ] || j=6; echo $$j)
# Every time bound of the suite stretches by this factor: a machine loaded to
# twice its core count leaves a child that takes milliseconds waiting seconds.
TEST_TIMEOUT_FACTOR ?= 3
e2e: build
	@SELLBOX_TEST_TIMEOUT_FACTOR=$${SELLBOX_TEST_TIMEOUT_FACTOR:-$(TEST_TIMEOUT_FACTOR)} SELLBOX_BIN=$(abspath $(SELLBOX)) $(PYTEST) -q -n $(E2E_JOBS) --dist loadgroup tests/e2e

# Real MCP servers (npm packages) for the transport end-to-end tests.
peers:
	@scripts/install-test-peers.sh

# Every benchmark script once at its smallest size (seconds): a script the
# program's answers have outgrown fails here, not when someone measures.
bench-smoke: build peers
	@scripts/bench_smoke.sh $(SELLBOX)

# `make demo` is the README's first command: the tests run it too, so it cannot go red unseen.
test: seed-check batch-check layer-check codec-check write-door-check names-check peers unit demo e2e bench-smoke

# Every test against an AddressSanitizer/UndefinedBehaviorSanitizer build of
# its own (Debug, -O1); any sanitizer report fails the run.
SANITIZE_DIR ?= build-asan

sanitize: deps peers
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELLBOX_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@PYTEST="$(PYTEST)" scripts/sanitize.sh $(SANITIZE_DIR) $(JOBS)

# Every libFuzzer target under fuzz/ for FUZZ_SECONDS each, in an
# instrumented build of its own; fails when any of them finds a fault.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz:
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELLBOX_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all
	@scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The demo (scripts/demo.sh) runs in a private home with gateway credentials
# but no gateway, on the catalog built into the program, and removes that home
# on every exit; what it makes stays in $(BUILD_DIR)/demo.
DEMO_OUT = $(abspath $(BUILD_DIR))/demo

# Its build is quiet: the compiler's lines are shown only when the build fails.
demo: configure
	@log=$$(mktemp "$${TMPDIR:-/tmp}/sellbox-demo-build.XXXXXX"); \
	  if cmake --build $(BUILD_DIR) -j $(JOBS) --target sellbox >"$$log" 2>&1; then rm -f "$$log"; \
	  else status=$$?; cat "$$log" >&2; rm -f "$$log"; echo "make demo: the build failed" >&2; exit $$status; fi
	@scripts/demo.sh $(SELLBOX) $(DEMO_OUT)

# The README's first call without the desktop app: the tests' stand-in gateway
# (tests/e2e/fake_gateway.py) started, called once and stopped.
first-call: program
	@scripts/first_call.sh $(SELLBOX)

# BENCH_EARLIER=path/to/an/earlier/sellbox measures that build side by side in the same run.
# Every figure is a ratio to a baseline measured in the same run: start-up,
# tool calls and a workflow's call (quiet and busy disk), the product
# workbook's parse, the chat download's peak memory against its dataset and
# the bytes it hashes against those it writes, a small document command
# against --version.
bench: build
	@/usr/bin/python3 bench/startup.py $(SELLBOX) $(BENCH_EARLIER)
	@/usr/bin/python3 bench/tool_call.py $(SELLBOX) $(BENCH_EARLIER)
	@/usr/bin/python3 bench/catalog_call.py $(SELLBOX) $(BENCH_EARLIER)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target product_excel_bench
	@/usr/bin/python3 bench/product_excel.py $(BUILD_DIR)/bench/product_excel_bench
	@/usr/bin/python3 bench/chat_download_memory.py $(SELLBOX) $(BENCH_EARLIER)
	@/usr/bin/python3 bench/chat_hashing.py $(SELLBOX) $(BENCH_EARLIER)
	@/usr/bin/python3 bench/small_command.py $(SELLBOX) $(BENCH_EARLIER)
	@/usr/bin/python3 bench/schema.py $(SELLBOX)

bench-render: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target render_bench
	@/usr/bin/python3 bench/render.py $(BUILD_DIR)/bench/render_bench

bench-product-excel: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target product_excel_bench
	@/usr/bin/python3 bench/product_excel.py $(BUILD_DIR)/bench/product_excel_bench

bench-prepare: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target store_analytics_rows_write_bench
	@/usr/bin/python3 bench/store_analytics_prepare.py $(SELLBOX) $(BUILD_DIR)/bench/store_analytics_rows_write_bench

bench-desktop-bridge: build peers
	@/usr/bin/python3 bench/desktop_bridge.py $(SELLBOX)

bench-site-secrets: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target site_secrets_bench
	@/usr/bin/python3 bench/site_secrets.py $(BUILD_DIR)/bench/site_secrets_bench

# A benchmark program of bench/ that reports on its own: built, then run.
define bench_program
$(1): configure
	@cmake --build $$(BUILD_DIR) -j $$(JOBS) --target $(2)
	@$$(BUILD_DIR)/bench/$(2)
endef

# A benchmark script of bench/ that times the built sellbox.
define bench_script
$(1): build
	@/usr/bin/python3 bench/$(2) $$(SELLBOX)
endef

$(eval $(call bench_program,bench-xlsx,sheet_writer_bench))
$(eval $(call bench_program,bench-durable,durable_write_bench))
$(eval $(call bench_program,bench-competitor-fileops,competitor_fileops_bench))
$(eval $(call bench_program,bench-competitor-reconcile,competitor_reconcile_bench))
$(eval $(call bench_program,bench-competitor-extension,competitor_extension_bench))
$(eval $(call bench_program,bench-competitor-monitor,competitor_monitor_bench))
$(eval $(call bench_program,bench-runtime,runtime_worker_bench))
$(eval $(call bench_program,bench-download,chat_download_bench))
$(eval $(call bench_program,bench-site-publish,site_publish_images_bench))
$(eval $(call bench_program,bench-material-prune,material_prune_bench))

$(eval $(call bench_script,bench-chat-memory,chat_download_memory.py))
$(eval $(call bench_script,bench-chat,chat_fetch_messages.py))
$(eval $(call bench_script,bench-download-cmd,chat_download_cmd.py))
$(eval $(call bench_script,bench-qmv-fetch,qmv_fetch.py))
$(eval $(call bench_script,bench-competitor-profiles,competitor_profiles.py))
$(eval $(call bench_script,bench-brief,analysis_brief.py))
$(eval $(call bench_script,bench-hostile-docs,hostile_docs.py))
$(eval $(call bench_script,bench-docs-depth,docs_depth.py))
$(eval $(call bench_script,bench-render-memory,render_memory.py))
$(eval $(call bench_script,bench-docs-read,docs_read_pdf.py))
$(eval $(call bench_script,bench-docs-apply-plan,docs_apply_plan.py))
$(eval $(call bench_script,bench-docs-apply-docx,docs_apply_docx.py))
$(eval $(call bench_script,bench-docs-apply-pdf,docs_apply_pdf.py))
$(eval $(call bench_script,bench-brief-format,analysis_brief_format.py))
$(eval $(call bench_script,bench-param-file,param_file.py))
$(eval $(call bench_script,bench-filter-messages,chat_filter_messages.py))
$(eval $(call bench_script,bench-reply-context,reply_context.py))
$(eval $(call bench_script,bench-collect,store_analytics_collect.py))
$(eval $(call bench_script,bench-jq,jq_reply.py))
$(eval $(call bench_script,bench-chat-hashing,chat_hashing.py))
$(eval $(call bench_script,bench-small-command,small_command.py))
$(eval $(call bench_script,bench-material-extract,material_extract_pdf.py))

clean:
	@rm -rf $(BUILD_DIR)
