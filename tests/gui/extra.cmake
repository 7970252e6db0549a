# The window as a user meets it (under an X server of its own, see
# PARIVO_XVFB_TESTS) has the real text program serve a remote root.
parivo_test_needs(gui_uigtk2_use_test DEPENDS parivo-text
  DEFINITIONS PARIVO_TEXT_PROGRAM="$<TARGET_FILE:parivo-text>")
