# make run   - install what is missing, build (Release), start quillmere
# make test  - install what is missing, build with ASan+UBSan, run every test
# make bench - the benchmarks (Release)
JOBS ?= $(shell nproc)

.PHONY: deps run test bench tsan clean

deps:
	@scripts/install-deps.sh

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./build/release/quillmere $(ARGS)

test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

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
