"""Bad input, as every command of the package reports it: a file, a line, an option or a bus
that cannot be used, said with where it is; the commands end with exit status 2 for it."""


class InputError(Exception):
    """A file or line that cannot be read, or an option that cannot be used: the message names
    the file and the line, or the option and what there is."""
