// Bookshelf demo: a small touch of script. The page marks itself as scripted,
// and the "/" key jumps to the search box.
document.documentElement.dataset.script = 'ready';

document.addEventListener('keydown', (event) => {
  const box = document.querySelector('.search input');
  if (event.key === '/' && box && document.activeElement !== box) {
    event.preventDefault();
    box.focus();
  }
});
