/* The loadable module.  Its code lives in the core library; the linker is
 * told to keep purple_init_plugin (and so everything it reaches), and the
 * version script exports nothing else. */
