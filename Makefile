# The commands people run. SAN=address or SAN=thread builds and tests in a separate folder.
SAN ?=
BUILD_DIR := build$(if $(SAN),-$(SAN),)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DKELDARO_SANITIZER=$(SAN) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p run
	cd run && exec ../$(BUILD_DIR)/Keldaro -headless

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The HTTP bench runs the program itself, built for release in build-release.
bench: configure
	@bash scripts/deps.sh --bench
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-release -j $(JOBS) --target Keldaro
	@BENCH_RELEASE_DIR=$(CURDIR)/build-release bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf build build-address build-thread build-release
