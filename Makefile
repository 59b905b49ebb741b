# GrayRamp: one driver for building, running and testing the image.
#
#   make              build the images for every architecture: GrayRamp,
#                     GopProbe and the fault drivers in fixtures/
#   make ARCH=ia32    build one
#   make test         host tests, image checks and the firmware tests
#
# Everything a target needs is installed on first use (tools/ensure-packages).

ARCHES := ia32 x64 aa64
ARCH ?= ia32
BUILD ?= build

CXX_EFI := clang++
CC_EFI := clang
LINK_EFI := lld-link

ia32_TARGET := i686-unknown-windows
ia32_MACHINE := x86
ia32_CFLAGS := -mno-stack-arg-probe
x64_TARGET := x86_64-unknown-windows
x64_MACHINE := x64
x64_CFLAGS := -mno-stack-arg-probe -mno-red-zone
aa64_TARGET := aarch64-unknown-windows
aa64_MACHINE := arm64
aa64_CFLAGS :=

# Freestanding: no C library, no exceptions, no RTTI, no static
# constructors, no stack protector, and general-purpose registers only
# since the firmware may leave the SSE unit off.
COMMON_FLAGS = --target=$($(1)_TARGET) -ffreestanding -fno-stack-protector \
	-mgeneral-regs-only -Os -ffunction-sections -fdata-sections \
	-Wall -Wextra -Werror -I. $($(1)_CFLAGS)
CXXFLAGS_EFI = $(call COMMON_FLAGS,$(1)) -std=c++20 -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-asynchronous-unwind-tables
CFLAGS_EFI = $(call COMMON_FLAGS,$(1)) -std=c11

# No debug directory and a zero timestamp, so that rebuilds are identical.
LINK_COMMON = /nodefaultlib /machine:$($(1)_MACHINE) /dynamicbase /nxcompat /tsaware:no \
	/opt:ref /opt:icf /debug:none /timestamp:0 /filealign:512
LDFLAGS_EFI = /subsystem:efi_application /entry:EfiMain $(call LINK_COMMON,$(1))
# The fault drivers stay resident once their entry returns.
LDFLAGS_DRIVER = /subsystem:efi_boot_service_driver /entry:FaultDriverEntry \
	$(call LINK_COMMON,$(1))

CXX_SOURCES := application/GrayRamp.cpp startup/EntryPoint.cpp \
	startup/Arguments.cpp startup/Print.cpp
C_SOURCES := startup/CallMain.c startup/CompilerSupport.c
HEADERS := $(wildcard uefi/*.h uefi/Protocol/*.h startup/*.h application/*.h tests/fixtures/*.h)

# GopProbe: reports the firmware's Graphics Output, with the same start-up.
PROBE_SOURCES := probe/GopProbe.cpp startup/EntryPoint.cpp startup/Arguments.cpp \
	startup/Print.cpp startup/CallMain.c startup/CompilerSupport.c
# Fault-injection drivers for the firmware checks: tests/fixtures/<fault>.cpp
# each, with the shared patching code.
FAULTS := PartialFill LostChannel NoDraw WrongLevel SlowFill
FAULT_SOURCES := tests/fixtures/BltFault.cpp startup/CompilerSupport.c

ENSURE := tools/ensure-packages
BUILD_PACKAGES := clang lld make
TEST_PACKAGES := cmake g++ googletest libgtest-dev python3 binutils mtools qemu-system-x86 \
	ovmf-ia32 ovmf qemu-system-arm qemu-efi-aarch64 sbsigntool openssl
TEST_ARCHES := ia32 x64 aa64
RUN_PACKAGES_ia32 := qemu-system-x86 ovmf-ia32
RUN_PACKAGES_x64 := qemu-system-x86 ovmf
RUN_PACKAGES_aa64 := qemu-system-arm qemu-efi-aarch64
BOOT_NAME_ia32 := BOOTIA32.EFI
BOOT_NAME_x64 := BOOTX64.EFI
BOOT_NAME_aa64 := BOOTAA64.EFI
JOBS ?= $(shell nproc)
SPACE := $(subst ,, )

.PHONY: all test run image bench sign clean packages-build packages-test packages-run
all: $(foreach a,$(ARCHES),$(BUILD)/$(a)/GrayRamp.efi $(BUILD)/$(a)/GopProbe.efi \
	$(patsubst %,$(BUILD)/$(a)/fixtures/%.efi,$(FAULTS)))

packages-build:
	@$(ENSURE) $(BUILD_PACKAGES)

packages-test: packages-build
	@$(ENSURE) $(TEST_PACKAGES)

packages-run: packages-build
	@$(ENSURE) python3 $(RUN_PACKAGES_$(ARCH)) $(if $(filter window,$(VIEW)),qemu-system-gui)

# A FAT disk image to write to a USB stick.
image: $(BUILD)/$(ARCH)/GrayRamp.img
$(BUILD)/%/GrayRamp.img: $(BUILD)/%/GrayRamp.efi tools/make-disk-image
	@$(ENSURE) mtools
	tools/make-disk-image $< $(BOOT_NAME_$*) $@

# A Secure Boot signed copy, for firmware with CERT (or its CA) in db.
# A protected key's passphrase: GRAYRAMP_KEY_PASSPHRASE or a prompt.
#   make sign KEY=db.key CERT=db.pem [ARCH=x64]
sign: $(BUILD)/$(ARCH)/GrayRamp.efi
	@test -n '$(KEY)' && test -n '$(CERT)' || \
		{ echo "usage: make sign KEY=KEY.pem CERT=CERT.pem [ARCH=$(ARCH)]" >&2; exit 2; }
	@$(ENSURE) openssl sbsigntool
	tools/sign '$(KEY)' '$(CERT)' $< $(BUILD)/$(ARCH)/GrayRamp.signed.efi

# One run on emulated firmware, with a report and pictures in build/run/.
VIEW ?= none
GOP ?= vga
BOOT ?= shell
ARGS ?=
run: packages-run $(BUILD)/$(ARCH)/GrayRamp.efi
	python3 tools/run.py --arch $(ARCH) --image $(BUILD)/$(ARCH)/GrayRamp.efi \
		--view $(VIEW) --gop $(GOP) --boot $(BOOT) --args '$(subst ','\'',$(ARGS))'

# Size and speed figures (a benchmark, not a test).
BENCH_ARCHES ?= $(TEST_ARCHES)
bench: packages-test all
	python3 tools/bench.py --build $(BUILD) $(BENCH_ARCHES)

# Host tests, image checks and firmware tests, all through CTest.
test: packages-test all $(foreach a,$(TEST_ARCHES),$(BUILD)/$(a)/GrayRamp.img)
	cmake -S . -B $(BUILD)/tests -DGRAYRAMP_BUILD=$(abspath $(BUILD)) \
		-DGRAYRAMP_FIRMWARE_ARCHES="$(subst $(SPACE),;,$(strip $(TEST_ARCHES)))"
	cmake --build $(BUILD)/tests -j $(JOBS)
	ctest --test-dir $(BUILD)/tests --output-on-failure -j $(JOBS)

define ARCH_RULES
$(BUILD)/$(1)/obj/%.cpp.obj: %.cpp $(HEADERS) | packages-build
	@mkdir -p $$(dir $$@)
	$(CXX_EFI) $$(call CXXFLAGS_EFI,$(1)) -c $$< -o $$@

$(BUILD)/$(1)/obj/%.c.obj: %.c | packages-build
	@mkdir -p $$(dir $$@)
	$(CC_EFI) $$(call CFLAGS_EFI,$(1)) -c $$< -o $$@

$(BUILD)/$(1)/GrayRamp.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(CXX_SOURCES) $(C_SOURCES))
	$(LINK_EFI) $$(call LDFLAGS_EFI,$(1)) /out:$$@ $$^

$(BUILD)/$(1)/GopProbe.efi: $(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(PROBE_SOURCES))
	$(LINK_EFI) $$(call LDFLAGS_EFI,$(1)) /out:$$@ $$^

$(patsubst %,$(BUILD)/$(1)/fixtures/%.efi,$(FAULTS)): $(BUILD)/$(1)/fixtures/%.efi: \
		$(BUILD)/$(1)/obj/tests/fixtures/%.cpp.obj \
		$(patsubst %,$(BUILD)/$(1)/obj/%.obj,$(FAULT_SOURCES))
	@mkdir -p $$(dir $$@)
	$(LINK_EFI) $$(call LDFLAGS_DRIVER,$(1)) /out:$$@ $$^
endef
$(foreach a,$(ARCHES),$(eval $(call ARCH_RULES,$(a))))

clean:
	rm -rf $(BUILD)
