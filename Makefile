BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# The back end and its C++ suites with ASan and UBSan, and the fuzz targets (clang).
SANITIZE_BUILD ?= build-sanitize
# How long `make fuzz` runs each fuzz target.
FUZZ_SECONDS ?= 600

.PHONY: all bootstrap configure build sanitize-build run test fuzz package clean

all: build

bootstrap:
	scripts/bootstrap.sh

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

sanitize-build: bootstrap
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKELPA_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)

# One CTest run reports everything: the sanitizer build's suites and short fuzz
# runs come in as the test `sanitizer_build_suites`.
test: build sanitize-build
	cmake -S . -B $(BUILD) -DKELPA_SANITIZER_BUILD_DIR=$(abspath $(SANITIZE_BUILD))
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Debian package and the tar.gz the updater names, in $(BUILD)/packages.
package: build
	cmake --build $(BUILD) --target package

fuzz: sanitize-build
	cd $(SANITIZE_BUILD) && KELPA_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest -L fuzz --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
