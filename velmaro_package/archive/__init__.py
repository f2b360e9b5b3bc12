"""The zip.

Takes: the checked folder, its listing and, with the cache, its files'
hashes.
Gives: `NAME.zip`, from `step.make` (the progress, the earlier zip's entries
and the cache's chunks reused), written reproducibly and deflated in threads
(small files in processes) by `zip_writer`."""
