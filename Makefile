# make run   - install what is missing, build (Release), start quillmere
# make test  - install what is missing, build with ASan+UBSan, run every test
# make bench - the benchmarks (Release)
JOBS ?= $(shell nproc)
# Each stage's wall time is recorded (see scripts/stage-time; .ci/run prints them at its end).
STAGE := scripts/stage-time

.PHONY: deps run test bench tsan clean

deps:
	@$(STAGE) deps scripts/install-deps.sh

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./build/release/quillmere $(ARGS)

test: deps
	@$(STAGE) configure cmake --preset asan -DQM_TEST_JOBS=$(JOBS)
	@$(STAGE) ui cmake --build --preset asan -j $(JOBS) --target qm_ui
	@$(STAGE) build cmake --build --preset asan -j $(JOBS)
	@$(STAGE) tests ctest --preset asan -j $(JOBS) --output-log build/asan/ctest.log

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	@if [ -x scripts/run-bench.sh ]; then scripts/run-bench.sh build/bench; else echo "no benchmarks yet"; fi

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

clean:
	rm -rf build
