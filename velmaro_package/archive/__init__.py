"""The zip.

Takes: the checked folder and its listing.
Gives: the reproducible zip of it (`zip_writer`), deflated in threads."""
